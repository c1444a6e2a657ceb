// Where the figure's rewrite reaches: documents embedded as data: URLs (each rewritten as the figure
// is, or refused by name), reached in every way librsvg 2.54 loads one (a fragment through <use>,
// <feImage>, a gradient's or a pattern's href and url() in fill, stroke, filter, mask, clip-path and
// the markers, as an attribute, in style="" and in a sheet's rule; `path` beside `href`;
// gzip-compressed), the references through which it loads none left as written, style sheets loaded
// from data: URLs refused by what they hold, among them the forms that once read a freed
// header (a figure over 100 KB, base64 broken by "&#10;", six deep); two rewrites of one element
// (each made, drawn as rsvg-convert draws the hand-rewritten form), the rewrite's bound (counted
// before anything is copied), and the drop shadow as Filter Effects defines it (its subregion, the
// style sheet's rules by type and by id).
#include "core/base64.hpp"
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"
#include "svg_data_url.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

constexpr const char* kRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

std::string reach_figure(const std::string& body) { return kRoot + body + "</svg>"; }

// The 120 x 90 pt figure exported at 144 dpi (240 x 180 px).
testing::FigurePixels exported(const std::string& svg, const FigureRenderOptions& options = {}) {
  // 120 pt at 144 dpi is 120 / 72 × 144 = 240 px, and 90 pt is 180 px. The twins are asked of
  // rsvg-convert at 240 x 180 for that reason; the two numbers must change together.
  const auto png = render_figure(svg, "png", 120, 90, 144, options);
  // An EXPECT, since an ASSERT cannot return from a function that has a result. On a refusal the
  // caller goes on with empty pixels, so its own count of coloured pixels fails as well.
  EXPECT_TRUE(png.has_value()) << png.error();
  return png ? testing::figure_pixels(*png) : testing::FigurePixels{};
}

using testing::data_url;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::pixels_of_colour;

// Crosses the four ways of loading a whole document with the three contents, twelve embeddings in
// all. The refused content must name both places: the line inside the embedded document and the
// line of the element that embeds it.
TEST(FigureRewriteReachTest, AnEmbeddedDocumentIsDrawnAsItsHandRewrittenTwinOrRefusedByName) {
  struct Content {
    const char* name;
    std::string body;
    std::string by_hand;  // what librsvg draws of it, written by hand; empty: refused
    // Minus one for the refused content, whose branch leaves the loop before a colour is looked
    // for.
    int colour;           // the colour it draws
  };
  // Names #f by a local reference, so it works only beside a filter with that id in the same
  // document. The drop shadow's content and its twin each put the filter first.
  const std::string square = "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"#36c\" filter=\"url(#f)\"/>";
  const std::string filter = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">";
  // In the shadow's twin the order of primitives carries the meaning. A primitive without `in`
  // reads the result before it, so feComposite keeps the flood where the offset blur "o" is
  // opaque, the first feMergeNode lays that down, and SourceGraphic goes on top. An feFlood
  // without a colour is black, as is a drop shadow's.
  const Content contents[] = {
      {"feDropShadow", filter + "<feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"3\"/></filter>" + square,
       filter + "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"3\"/><feOffset dx=\"6\" dy=\"6\" result=\"o\"/>"
                "<feFlood/><feComposite in2=\"o\" operator=\"in\"/><feMerge><feMergeNode/>"
                "<feMergeNode in=\"SourceGraphic\"/></feMerge></filter>" + square,
       kBlue},
      {"var()", "<style>:root { --c: green }</style><rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"var(--c)\"/>",
       "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"green\"/>", kGreen},
      {"textPath", "<path id=\"a\" d=\"M10 50h100\"/><text><textPath href=\"#a\">Phase B</textPath></text>", "", -1},
  };
  struct Form {
    const char* name;
    const char* element;
    // A plain function pointer: the lambdas in the table convert to it only while they capture
    // nothing.
    std::string (*embed)(const std::string& url);
  };
  const Form forms[] = {
      {"<image href>", "image",
       [](const std::string& url) { return "<image width=\"120\" height=\"90\" href=\"" + url + "\"/>"; }},
      {"<image path>", "image",
       [](const std::string& url) { return "<image width=\"120\" height=\"90\" path=\"" + url + "\"/>"; }},
      {"<feImage href>", "feImage",
       [](const std::string& url) {
         // The filter region and the feImage are both given in user space over the whole 120 x 90
         // figure. With the default region, taken from the box of the filtered element with a
         // margin, the image would not have this frame.
         return "<filter id=\"e\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"120\" height=\"90\">"
                "<feImage x=\"0\" y=\"0\" width=\"120\" height=\"90\" href=\"" +
                url + "\"/></filter><rect width=\"120\" height=\"90\" filter=\"url(#e)\"/>";
       }},
      {"<xi:include href>", "xi:include",
       [](const std::string& url) {
         // The xi prefix must be declared on the element itself, because the figure's root does
         // not declare it.
         return "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" + url + "\"/>";
       }},
  };
  for (const Form& form : forms) {
    for (const Content& content : contents) {
      SCOPED_TRACE(std::string(form.name) + " holding " + content.name);
      const std::string svg = reach_figure(form.embed(data_url(reach_figure(content.body))));
      if (content.by_hand.empty()) {
        const auto refused = render_figure(svg, "png", 120, 90, 144);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), std::string("the figure's SVG uses <textPath> on line 1 of the document embedded in "
                                               "the <") + form.element +
                                       "> on line 1, which this program cannot draw; nothing was written");
        continue;
      }
      // Drawn as rsvg-convert draws the same embedding of the document written out by hand (librsvg
      // draws an <image> or <feImage> of a document at the document's own size, then scales it).
      const testing::FigurePixels ours = exported(svg);
      // Two blank pictures would also agree, so the colour is counted first. The 60 x 40 square
      // covers 2400 square units at 2 x 2 px each, 9600 px, well above the floor of 4000.
      EXPECT_GT(pixels_of_colour(ours, content.colour), 4000u);
      // The twin goes through the same form of embedding, not drawn directly, so whatever librsvg
      // does in scaling an embedded document happens on both sides and only the rewrite is
      // compared.
      const testing::FigurePixels twin =
          testing::rsvg_convert_pixels(reach_figure(form.embed(data_url(reach_figure(content.by_hand)))), 240, 180);
      EXPECT_LE(testing::figure_difference(ours, twin).largest, 3);
    }
  }
}

// Each case needs two edits in or around one element, where making one could lose or misplace the
// other. The markup is searched for the joint result first, then the drawing is compared with the
// twin's.
TEST(FigureRewriteReachTest, TwoRewritesOfOneElementAreBothMade) {
  struct Case {
    const char* name;
    std::string figure;
    std::string by_hand;  // as rsvg-convert draws it
    int colour;
    // Chosen to span both edits at once, such as a style value written out directly followed by
    // the shadow's first primitive. A rewrite that made only one of them would not contain it.
    std::string rewritten;  // what the rewritten element holds: both of its edits
  };
  const std::string shadowed = "<path d=\"M20 20h60v40h-60z\" fill=\"#36c\" filter=\"url(#f)\"/>";
  // The start tag is left without its ">", so that a case can still add a style attribute to the
  // filter before closing it.
  const std::string region = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\"";
  // The "{}" stands for the flood colour and must occur once, since with_flood replaces the first
  // one it finds.
  const std::string primitives =
      "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"2\"/><feOffset dx=\"6\" dy=\"6\" result=\"o\"/>"
      "<feFlood flood-color=\"{}\"/><feComposite in2=\"o\" operator=\"in\"/>"
      "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>";
  auto with_flood = [&](const std::string& colour) {
    std::string text = primitives;
    // replace() returns a reference to the local text, but the lambda's deduced return type drops
    // the reference, so the caller gets a string of its own.
    return text.replace(text.find("{}"), 2, colour);
  };
  const std::string red = "<style>:root { --c: red }</style>";
  // A drop shadow without `in` that is not first in its filter reads the primitive before it,
  // twice: for the blur and for the top of the merge. That primitive therefore needs a result
  // name, "g" in the twin and palisor-shadow-1-input in the rewrite. The twin's feColorMatrix
  // keeps the alpha and turns the colour black, doing for a named result what SourceAlpha does for
  // the graphic.
  const Case cases[] = {
      {"var() in the shadow's flood-color",
       red + region + "><feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"2\" flood-color=\"var(--c)\"/></filter>" +
           shadowed,
       region + ">" + with_flood("red") + "</filter>" + shadowed, kRed, "<feFlood flood-color=\"red\"/>"},
      {"a shadow whose filter carries a var()",
       red + region + " style=\"color: var(--c)\"><feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"2\" "
                      "flood-color=\"currentColor\"/></filter>" +
           shadowed,
       region + " style=\"color: red\">" + with_flood("currentColor") + "</filter>" + shadowed, kRed,
       " style=\"color: red\"><feGaussianBlur"},
      {"a var() in the primitive the shadow reads, which the shadow names",
       "<style>:root { --c: red }</style>" + region +
           "><feFlood x=\"30\" y=\"30\" width=\"40\" height=\"20\" flood-color=\"var(--c)\"/>"
           "<feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"2\"/></filter>" +
           shadowed,
       region + "><feFlood x=\"30\" y=\"30\" width=\"40\" height=\"20\" flood-color=\"red\" result=\"g\"/>"
                "<feColorMatrix in=\"g\" type=\"matrix\" values=\"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"/>"
                "<feGaussianBlur stdDeviation=\"2\"/><feOffset dx=\"6\" dy=\"6\" result=\"o\"/><feFlood/>"
                "<feComposite in2=\"o\" operator=\"in\"/><feMerge><feMergeNode/><feMergeNode in=\"g\"/></feMerge>"
                "</filter>" +
           shadowed,
       kRed, "flood-color=\"red\" result=\"palisor-shadow-1-input\"/>"},
      {"a folded opacity with a var() fill",
       "<style>:root { --c: green }</style><rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"var(--c)\" "
       "opacity=\"0.5\"/>",
       "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"green\" opacity=\"0.5\"/>", kGreen,
       "fill=\"green\" fill-opacity=\"0.5\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rewritten = read_figure_for_drawing(reach_figure(c.figure)).drawn;
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text;
    // The whole rewrite is printed on failure, because the fragment alone would not show which of
    // the two edits went missing.
    EXPECT_NE(rewritten->find(c.rewritten), std::string::npos) << *rewritten;
    const testing::FigurePixels ours = exported(reach_figure(c.figure));
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(reach_figure(c.by_hand), 240, 180);
    ASSERT_FALSE(theirs.rgba.empty()) << "rsvg-convert did not draw the hand-rewritten form";
    // The floor is put on the twin, and the comparison after it then binds the export to it. In
    // the first two cases red shows only where the shadow, moved by 6, leaves the shape: 60 × 40 −
    // 54 × 34 = 564 square units, about 2256 px before the blur thins its edges.
    EXPECT_GT(pixels_of_colour(theirs, c.colour), 500u);
    EXPECT_LE(testing::figure_difference(ours, theirs).largest, 3);
  }
}

// Each case writes a shadow's attributes or sheet on one side and, on the other, the same effect
// as attributes of the primitives. Offset and deviation are larger than in the tests above, 12 and
// 4, so more of the shadow lies outside the shape.
TEST(FigureRewriteReachTest, ADropShadowIsDrawnAsFilterEffectsDefinesIt) {
  struct Case {
    const char* name;
    std::string sheet, shadow;  // the sheet and the shadow's own attributes
    // Both are pasted straight after an element's name, so a value that is not empty must begin
    // with a space. The subregion goes on the twin's feMerge, the last primitive, which clips the
    // finished result and leaves blur and offset whole.
    std::string merge, flood;   // the hand-written form's merge and flood attributes
  };
  // In the rule by id the shadow's own attribute says blue and the sheet says red. A sheet's rule
  // wins over a presentation attribute, so red in the drawing shows that the rule was followed.
  const Case cases[] = {
      // The subregion bounds the shadow's result, not the blur before its offset.
      {"a subregion", "", " x=\"25\" y=\"25\" width=\"70\" height=\"50\"", " x=\"25\" y=\"25\" width=\"70\" height=\"50\"",
       ""},
      {"a rule by type", "feDropShadow { flood-color: red }", "", "", " flood-color=\"red\""},
      {"a rule by id", "#s { flood-color: red; flood-opacity: 0.5 }", " id=\"s\" flood-color=\"blue\"", "",
       " flood-color=\"red\" flood-opacity=\"0.5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filter = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">";
    const std::string shape = "<rect x=\"20\" y=\"20\" width=\"50\" height=\"30\" fill=\"#36c\" filter=\"url(#f)\"/>";
    // Without a sheet no style element is written at all, so that case also has no sheet the
    // rewrite would have to weigh.
    const std::string style = c.sheet.empty() ? std::string() : "<style>" + c.sheet + "</style>";
    const std::string figure = style + filter + "<feDropShadow dx=\"12\" dy=\"12\" stdDeviation=\"4\"" + c.shadow +
                               "/></filter>" + shape;
    const std::string by_hand = filter +
                                "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"4\"/><feOffset dx=\"12\" dy=\"12\" "
                                "result=\"o\"/><feFlood" +
                                c.flood + "/><feComposite in2=\"o\" operator=\"in\"/><feMerge" + c.merge +
                                "><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge></filter>" + shape;
    const testing::FigurePixels ours = exported(reach_figure(figure));
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(reach_figure(by_hand), 240, 180);
    ASSERT_FALSE(theirs.rgba.empty());
    EXPECT_LE(testing::figure_difference(ours, theirs).largest, 3);
    // Red is looked for only where a rule sets it; the subregion case draws the default black
    // shadow.
    if (!c.flood.empty()) {
      EXPECT_GT(pixels_of_colour(ours, kRed), 500u);
    }
  }
}

// A figure that uses one custom property of `value` `uses` times.
std::string repeated_var(const std::string& value, std::size_t uses) {
  std::string body = "<style>:root { --c: " + value + " }</style>";
  // The rects have no position, so all of them cover the same 4 x 4 corner, 64 px of the export.
  // Callers can ask that some green shows but not that it grows with the number of uses.
  for (std::size_t i = 0; i < uses; ++i) body += "<rect width=\"4\" height=\"4\" fill=\"var(--c)\"/>";
  return reach_figure(body);
}

// The exact size of the rewrite is measured under a wide bound first; the same figure must then
// pass at that size and be refused at one byte less. The later parts check the message through an
// embedded document and the memory a hopeless request costs.
TEST(FigureRewriteReachTest, ARewriteIsDrawnUpToItsBoundAndRefusedPastItBeforeAnythingIsCopied) {
  // White space inside the parentheses keeps the value a valid green while making it 1014 bytes
  // long. Each use trades the 8 bytes of var(--c) for them, so 64 uses grow the figure by 64 ×
  // 1006 = 64384 bytes.
  const std::string svg = repeated_var("rgb(0, 128, 0" + std::string(1000, ' ') + ")", 64);
  const auto unbounded = read_figure_for_drawing(svg, std::size_t{1} << 30).drawn;
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().text;
  const std::size_t size = unbounded->size();
  FigureRenderOptions options;
  // The bound is inclusive: a rewrite of exactly this many bytes is still drawn.
  options.markup_limit = size;
  EXPECT_GT(pixels_of_colour(exported(svg, options), kGreen), 0u);
  options.markup_limit = size - 1;
  const auto over = render_figure(svg, "png", 120, 90, 144, options);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the figure's SVG would take " + std::to_string(size) +
                              " bytes to be drawn, once var(--c), used 64 times, is written out at each use, more than "
                              "the " + std::to_string(size - 1) + " bytes a figure may take; nothing was written");

  // The same growth inside a document an <image> embeds names the same custom property.
  const std::string holder = reach_figure("<image width=\"120\" height=\"90\" href=\"" + data_url(svg) + "\"/>");
  // The bound admits the figure as written with 1000 bytes to spare, while the embedded document
  // alone grows by 64384. Only the words after the byte count are checked, as the count is not
  // what this step is about.
  const auto embedded = read_figure_for_drawing(holder, holder.size() + 1000).drawn;
  ASSERT_FALSE(embedded.has_value());
  EXPECT_NE(embedded.error().text.find(" bytes to be drawn, once var(--c), used 64 times, is written out at each use"),
            std::string::npos)
      << embedded.error().text;

  // A 16 MiB value used 3,000 times would ask for 47 GiB: refused at the program's own bound, with
  // the program's peak grown by no more than a few copies of the request.
  const std::string large = repeated_var("rgb(0, 128, 0" + std::string(std::size_t{16} << 20, ' ') + ")", 3000);
  // The peak is read after the 16 MiB figure has been built, so the string itself is in it
  // already. Moving this above the line that makes it would charge the test's own copies to the
  // rewrite.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto refused = read_figure_for_drawing(large).drawn;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(refused.has_value());
  // 67108864 is 64 MiB, the bound that holds when the call passes none.
  EXPECT_NE(refused.error().text.find(", once var(--c), used 3000 times, is written out at each use, more than the "
                                      "67108864 bytes a figure may take"),
            std::string::npos)
      << refused.error().text;
  // ru_maxrss is a high-water mark in KiB on Linux, hence the 1024. It never falls, so the
  // difference shows only growth past any earlier peak. Six times the request is about 96 MiB, far
  // below the 47 GiB that writing out the uses would take.
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, static_cast<long>(6 * large.size()));
}

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, which is what lets the single deflate call below
  // finish the stream. It must be asked after deflateInit2, since it depends on the parameters set
  // there.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // zlib declares its input pointer without const but only reads from it, so casting the const
  // away changes nothing in the caller's string.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the worst case to what was written. Left at full length, the string would
  // carry zero bytes after the gzip trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Pixels far from white.
std::size_t painted(const testing::FigurePixels& p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    // One dark channel is enough, so pure red or green counts although its other channels may be
    // high. Alpha is not looked at. The export has 240 × 180 = 43200 pixels, the most this can
    // return here.
    if (p.rgba[i] < 200 || p.rgba[i + 1] < 200 || p.rgba[i + 2] < 200) ++n;
  }
  return n;
}

// What an embedded document holds that must be rewritten, as written and as rewritten by hand.
struct Content {
  // One value gives both sides of a comparison: the plain fields make the figure as written, the
  // _by_hand fields its twin. Which of shape, filter and paint is used depends on the kind of
  // element the reference names.
  const char* name;
  std::string defs, shape;  // beside the referenced element, and inside it
  std::string filter;       // for url(…#x) in `filter`, the filter itself
  std::string defs_by_hand, shape_by_hand, filter_by_hand;
  bool refused = false;
  // Equal by default, meaning that a gradient of this content needs no rewriting in its stops;
  // only the var() content sets the two apart.
  std::string paint = "#36c", paint_by_hand = "#36c";  // a gradient's stops
};

const std::string kShadowRegion = " x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\"";
// Holds fixed numbers, deviation 3 and offset 6. It is a twin only of a drop shadow with those
// same values, so a change to one must be made in the other wherever this is used.
const std::string kShadowPrimitives =
    "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"3\"/><feOffset dx=\"6\" dy=\"6\" result=\"o\"/><feFlood/>"
    "<feComposite in2=\"o\" operator=\"in\"/><feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>";

std::vector<Content> contents() {
  const std::string shadow = "<filter id=\"x\"" + kShadowRegion + "><feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"3\"/></filter>";
  const std::string shadow_by_hand = "<filter id=\"x\"" + kShadowRegion + ">" + kShadowPrimitives + "</filter>";
  // A reference inside a document librsvg loads for its element names the figure's own elements,
  // so the square reaches its shadow through a document of its own.
  auto square = [](const std::string& filter) {
    // This puts one document inside another: the figure loads the content, whose square in turn
    // loads its filter. A content reached through a reference is thus also a test of rewriting at
    // two levels.
    return "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"#36c\" filter=\"url(" +
           data_url(reach_figure(filter)) + "#x)\"/>";
  };
  auto flood = [](const std::string& colour) {
    // The flood fills the whole filter region, so it is cut back to the outline of the filtered
    // element. The element's own fill then does not matter, and the colour seen is the one the
    // filter names.
    return "<filter id=\"x\"><feFlood flood-color=\"" + colour + "\"/><feComposite in2=\"SourceAlpha\" operator=\"in\"/></filter>";
  };
  const std::string var_rect = "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"{}\"/>";
  // Takes the text by value, so var_rect keeps its "{}" and can be filled in twice, once with
  // var(--c) and once with green.
  auto with = [](std::string text, const std::string& value) { return text.replace(text.find("{}"), 2, value); };
  // The rows fill the fields by position, so a field added to Content in the middle would shift
  // them. The textPath row leaves the by-hand fields empty because it is refused before a twin is
  // built; its text sits in defs, so it is there whichever target is named.
  return {
      {"feDropShadow", "", square(shadow), shadow, "", square(shadow_by_hand), shadow_by_hand},
      {"var()", "<style>:root { --c: green }</style>", with(var_rect, "var(--c)"), flood("var(--c)"), "",
       with(var_rect, "green"), flood("green"), false, "var(--c)", "green"},
      {"textPath", "<path id=\"a\" d=\"M10 50h100\"/><text><textPath href=\"#a\">Phase B</textPath></text>",
       "<rect width=\"9\" height=\"9\"/>", "<filter id=\"x\"><feOffset/></filter>", "", "", "", true},
  };
}

// A way the figure reaches element "x" of a document: the element it names there, and the figure's
// markup around the reference.
struct Reference {
  const char* name;
  const char* element;  // the element refused by place
  bool shows = true;    // whether what the content draws shows (a clip path draws only its shapes' outline)
  // Element "x", of the content's shape and paint; null: the content's filter.
  std::string (*target)(const std::string& shape, const std::string& paint);
  std::string (*figure)(const std::string& url);
  // Tells the last check of the test when to expect a visible change. A gradient shows the var()
  // content through its stops but never the drop shadow, which lies in defs beside it.
  bool paint_only = false;  // only the content's paint shows (a gradient's stops)
};

// The second parameter goes unused, here and in the next four functions, so that they all fit the
// one pointer type in Reference.
std::string group(const std::string& shape, const std::string&) { return "<g id=\"x\">" + shape + "</g>"; }
std::string pattern(const std::string& shape, const std::string&) {
  // One tile in user space is as large as the figure, so the shape is drawn once, at the place it
  // has in its document, and not repeated or scaled to the filled box.
  return "<pattern id=\"x\" patternUnits=\"userSpaceOnUse\" width=\"120\" height=\"90\">" + shape + "</pattern>";
}
std::string mask(const std::string& shape, const std::string&) {
  return "<mask id=\"x\" maskUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"120\" height=\"90\">" + shape + "</mask>";
}
std::string clip(const std::string& shape, const std::string&) { return "<clipPath id=\"x\">" + shape + "</clipPath>"; }
std::string marker(const std::string& shape, const std::string&) {
  // User-space units keep the marker from being scaled by the stroke width, and the 120 x 90
  // viewport keeps it from being clipped. With no refX the content lands with its origin on the
  // marked vertex, at most one unit from the figure's corner.
  return "<marker id=\"x\" markerUnits=\"userSpaceOnUse\" markerWidth=\"120\" markerHeight=\"90\">" + shape +
         "</marker>";
}
// A gradient of the paint, with the shape beside it in the document, drawn through nothing.
std::string gradient(const std::string& type, const std::string& shape, const std::string& paint) {
  // A gradient cannot hold a shape, yet the document must still contain what has to be rewritten
  // or refused, so the shape is put in defs. A single stop paints its colour evenly, which makes
  // the gradient's direction irrelevant.
  return "<defs>" + shape + "</defs><" + type + " id=\"x\"><stop stop-color=\"" + paint + "\"/></" + type + ">";
}
std::string linear(const std::string& shape, const std::string& paint) { return gradient("linearGradient", shape, paint); }
std::string radial(const std::string& shape, const std::string& paint) { return gradient("radialGradient", shape, paint); }

// Every figure function places its reference so that the target covers or lines up with the 120 x
// 90 figure. `element` is the one whose markup holds the URL: for a sheet's rule that is the style
// element, not the rect it paints.
const Reference kReferences[] = {
    {"<use href>", "use", true, group, [](const std::string& url) { return "<use href=\"" + url + "\"/>"; }},
    {"<use xlink:href>", "use", true, group,
     [](const std::string& url) {
       return "<use xmlns:xlink=\"http://www.w3.org/1999/xlink\" xlink:href=\"" + url + "\"/>";
     }},
    {"<feImage href>", "feImage", true, group,
     [](const std::string& url) {
       return "<filter id=\"e\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"120\" height=\"90\">"
              "<feImage href=\"" + url + "\"/></filter><rect width=\"120\" height=\"90\" filter=\"url(#e)\"/>";
     }},
    {"<feImage path>", "feImage", true, group,
     [](const std::string& url) {
       return "<filter id=\"e\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"120\" height=\"90\">"
              "<feImage path=\"" + url + "\"/></filter><rect width=\"120\" height=\"90\" filter=\"url(#e)\"/>";
     }},
    // A gradient or a pattern takes what it does not set from the one its href names.
    {"<linearGradient href>", "linearGradient", true, linear,
     [](const std::string& url) {
       return "<linearGradient id=\"g\" href=\"" + url + "\"/><rect width=\"120\" height=\"90\" fill=\"url(#g)\"/>";
     },
     true},
    {"<radialGradient xlink:href>", "radialGradient", true, radial,
     [](const std::string& url) {
       // The gradient is used as a stroke 40 wide on the figure's edge; half of it falls inside, a
       // frame 20 units broad.
       return "<radialGradient xmlns:xlink=\"http://www.w3.org/1999/xlink\" id=\"g\" xlink:href=\"" + url +
              "\"/><rect width=\"120\" height=\"90\" stroke=\"url(#g)\" stroke-width=\"40\" fill=\"none\"/>";
     },
     true},
    {"<pattern href>", "pattern", true, pattern,
     [](const std::string& url) {
       return "<pattern id=\"p\" href=\"" + url + "\"/><rect width=\"120\" height=\"90\" fill=\"url(#p)\"/>";
     }},
    {"fill", "rect", true, pattern,
     [](const std::string& url) { return "<rect width=\"120\" height=\"90\" fill=\"url(" + url + ")\"/>"; }},
    {"stroke", "rect", true, pattern,
     [](const std::string& url) {
       // A stroke 30 wide on this rect reaches 15 to each side: from 0 to 120 across and from 0 to
       // 90 down, with a hole from 30 to 90 and 30 to 60. The pattern therefore shows in a band
       // out to the figure's edges.
       return "<rect x=\"15\" y=\"15\" width=\"90\" height=\"60\" fill=\"none\" stroke-width=\"30\" stroke=\"url(" +
              url + ")\"/>";
     }},
    {"filter", "rect", true, nullptr,
     [](const std::string& url) {
       return "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"#36c\" filter=\"url(" + url + ")\"/>";
     }},
    {"mask", "rect", true, mask,
     [](const std::string& url) {
       return "<rect width=\"120\" height=\"90\" fill=\"#c33\" mask=\"url(" + url + ")\"/>";
     }},
    {"clip-path", "rect", false, clip,
     [](const std::string& url) {
       return "<rect width=\"120\" height=\"90\" fill=\"#c33\" clip-path=\"url(" + url + ")\"/>";
     }},
    {"marker-start", "path", true, marker,
     [](const std::string& url) { return "<path d=\"M0 0h1\" marker-start=\"url(" + url + ")\"/>"; }},
    {"marker-mid", "path", true, marker,
     [](const std::string& url) { return "<path d=\"M0 0h1h1\" marker-mid=\"url(" + url + ")\"/>"; }},
    {"marker-end", "path", true, marker,
     [](const std::string& url) { return "<path d=\"M0 0h1\" marker-end=\"url(" + url + ")\"/>"; }},
    {"fill in style, the URL a string", "rect", true, pattern,
     [](const std::string& url) {
       // The URL is quoted with single quotes because the attribute around it uses double ones.
       return "<rect width=\"120\" height=\"90\" style=\"stroke: none; fill: url('" + url + "')\"/>";
     }},
    {"filter in style", "rect", true, nullptr,
     [](const std::string& url) {
       return "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" style=\"fill: #36c; filter: url(" + url + ")\"/>";
     }},
    {"marker in style", "path", true, marker,
     [](const std::string& url) { return "<path d=\"M0 0h1\" style=\"marker: url(" + url + ")\"/>"; }},
    {"fill in a sheet's rule", "style", true, pattern,
     [](const std::string& url) {
       return "<style>.r { fill: url(" + url + ") }</style><rect class=\"r\" width=\"120\" height=\"90\"/>";
     }},
    {"mask in a sheet's rule, in CDATA", "style", true, mask,
     [](const std::string& url) {
       // CDATA text is not decoded as an attribute is, so the URL can stand in double quotes as it
       // is.
       return "<style><![CDATA[rect { mask: url(\"" + url +
              "\") }]]></style><rect width=\"120\" height=\"90\" fill=\"#c33\"/>";
     }},
};

// Runs every reference with every content, plain and compressed: 20 × 3 × 2 = 120 figures, a third
// of them refused. For the rest there are three drawings: the export, the twin, and librsvg's own
// of the figure as written.
TEST(FigureRewriteReachTest, EveryReferenceToADataDocumentIsDrawnAsItsHandRewrittenTwinOrRefusedByPlace) {
  for (const Reference& reference : kReferences) {
    for (const Content& content : contents()) {
      for (const bool compressed : {false, true}) {
        SCOPED_TRACE(std::string(reference.name) + " reaching " + content.name + (compressed ? ", compressed" : ""));
        const auto document = [&](bool by_hand) {
          const std::string& defs = by_hand ? content.defs_by_hand : content.defs;
          const std::string& shape = by_hand ? content.shape_by_hand : content.shape;
          // A null target means the reference names a filter, which the content supplies whole,
          // with the id "x" already on it. The other targets wrap the content's shape or paint in
          // an element of that id.
          const std::string target =
              reference.target ? reference.target(shape, by_hand ? content.paint_by_hand : content.paint)
                               : (by_hand ? content.filter_by_hand : content.filter);
          const std::string text = reach_figure(defs + target);
          // Only the figure as written is compressed; the twin stays plain either way, so the
          // compressed run must come out the same as the uncompressed one. The fragment is added
          // after encoding, as part of the URL and not of the document.
          return data_url(compressed && !by_hand ? gzip(text) : text) + "#x";
        };
        const std::string svg = reach_figure(reference.figure(document(false)));
        if (content.refused) {
          const auto refused = render_figure(svg, "png", 120, 90, 144);
          EXPECT_FALSE(refused.has_value());
          // An EXPECT with this guard, where an ASSERT would end the test: one figure wrongly
          // drawn is reported and the remaining combinations still run. Without the guard, error()
          // would be asked of a result that holds none.
          if (refused.has_value()) continue;
          EXPECT_EQ(refused.error(), std::string("the figure's SVG uses <textPath> on line 1 of the document embedded "
                                                 "in the <") + reference.element +
                                         "> on line 1, which this program cannot draw; nothing was written");
          continue;
        }
        const testing::FigurePixels ours = exported(svg);
        const testing::FigurePixels twin = testing::rsvg_convert_pixels(reach_figure(reference.figure(document(true))), 240, 180);
        ASSERT_FALSE(twin.rgba.empty());
        EXPECT_LE(testing::figure_difference(ours, twin).largest, 3);
        // The twin is not what librsvg draws of the figure as written.
        if (reference.shows && (!reference.paint_only || content.paint != content.paint_by_hand)) {
          // If librsvg drew the unwritten form alike, a match with the twin would prove nothing
          // about the rewrite. Skipped where no difference can show: a clip path, which ignores
          // colour and filter, and a gradient whose stops are the same on both sides, as with the
          // drop shadow.
          EXPECT_GT(testing::figure_difference(testing::rsvg_convert_pixels(svg, 240, 180), twin).pixels_off, 500u);
        }
      }
    }
  }
}

// The figure handed to drawing as written when `refusal` is empty, else refused in those words.
void expect_as_written_or_refused(const std::string& svg, const std::string& refusal) {
  const auto drawn = read_figure_for_drawing(svg).drawn;
  if (refusal.empty()) {
    EXPECT_TRUE(drawn.has_value()) << drawn.error().text;
    // Byte for byte the same, not merely drawn the same. value_or keeps a refused figure from
    // being read as a value, so the failure above is reported and the caller's next case still
    // runs.
    EXPECT_EQ(drawn.value_or(std::string()), svg);
  } else {
    EXPECT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.has_value() ? std::string() : drawn.error().text, refusal);
  }
}

// Works by contrast: the document used here is one that must be refused once loaded, so a figure
// passed on unchanged shows that the reference was not followed.
TEST(FigureRewriteReachTest, AReferenceThroughWhichLibrsvgLoadsNoDocumentIsLeftAsWritten) {
  // A document that would be refused wherever librsvg loaded it.
  const std::string refused = data_url(reach_figure(
      "<path id=\"x\" d=\"M10 50h100\"/><text id=\"t\"><textPath href=\"#x\">Phase B</textPath></text>"));
  // Holds nothing to rewrite, so a figure that loads this one and only mentions the other comes
  // through unchanged.
  const std::string plain = data_url(reach_figure("<rect width=\"9\" height=\"9\"/>"));
  const std::string xi = "xmlns:xi=\"http://www.w3.org/2001/XInclude\"";
  const std::string xlink = "xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
  const std::string refusal = "the figure's SVG uses <textPath> on line 1 of the document embedded in the <image> on "
                              "line 1, which this program cannot draw; nothing was written";
  struct Case {
    const char* name;
    std::string body;
    std::string refusal = {};  // empty: left as written
  };
  // The last two rows differ in the order of href and path, and the last row, where the bad
  // document comes second, must be refused. That row shows that the document really is refused
  // when reached, which the rows left as written rely on.
  const Case cases[] = {
      // Only the characters of the element a <tref> names are drawn, in the tref's own style.
      {"<tref>", "<text " + xlink + " y=\"40\"><tref xlink:href=\"" + refused + "#t\"/></text>"},
      {"<xi:include xlink:href>", "<xi:include " + xi + " " + xlink + " xlink:href=\"" + refused + "\"/>"},
      {"<xi:include parse=\"text\">", "<text><xi:include " + xi + " parse=\"text\" href=\"" + refused + "\"/></text>"},
      {"<xi:include> with a fragment", "<xi:include " + xi + " href=\"" + refused + "#x\"/>"},
      {"<image> with a fragment", "<image width=\"9\" height=\"9\" href=\"" + refused + "#x\"/>"},
      {"<use> without one", "<use href=\"" + refused + "\"/>"},
      {"<pattern> without one", "<pattern id=\"p\" href=\"" + refused + "\"/>"},
      {"<feImage> with an empty one",
       "<filter id=\"e\"><feImage href=\"" + refused + "#\"/></filter><rect width=\"9\" height=\"9\" filter=\"url(#e)\"/>"},
      // href, and path, win over xlink:href; the last of href and path wins.
      {"<image> whose href wins", "<image " + xlink + " width=\"9\" height=\"9\" xlink:href=\"" + refused +
                                      "\" href=\"" + plain + "\"/>"},
      {"<image> whose path wins", "<image width=\"9\" height=\"9\" href=\"" + refused + "\" path=\"" + plain + "\"/>"},
      {"<image> whose href wins over path", "<image width=\"9\" height=\"9\" path=\"" + plain + "\" href=\"" + refused + "\"/>",
       refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_written_or_refused(reach_figure(c.body), c.refusal);
  }
}

// A sheet inside a URL is read but not written back. So each case expects one of two outcomes: a
// refusal naming the import or instruction, or the figure unchanged.
TEST(FigureRewriteReachTest, AStyleSheetLoadedFromADataUrlIsRefusedByPlaceWhenItHoldsWhatTheRewriteChanges) {
  const std::string rect = "\n<rect width=\"120\" height=\"90\" fill=\"var(--c)\"/>";
  const std::string shadow = "\n<filter id=\"f\"><feDropShadow/></filter><rect width=\"9\" height=\"9\" filter=\"url(#f)\"/>";
  const std::string document = data_url(reach_figure("<style>:root { --c: green }</style><pattern id=\"x\" width=\"9\" "
                                                     "height=\"9\"><rect width=\"9\" height=\"9\" fill=\"var(--c)\"/></pattern>"));
  // The sheet is written into the URL as plain text between double quotes, so `css` must hold no
  // double quote; the nested import uses single ones. A bare # would end the URL and start its
  // fragment, which is why the case with a document writes %23x while the case about fragments
  // writes #x.
  auto imported = [](const std::string& css) { return "<style>@import url(\"data:text/css," + css + "\");</style>"; };
  auto linked = [](const std::string& css) {
    return "<?xml-stylesheet type=\"text/css\" href=\"data:text/css," + css + "\"?>\n";
  };
  const std::string loaded = "the figure's SVG loads a style sheet from a data: URL in {} that uses var() or embeds a "
                             "document to rewrite, which this program cannot write again there; nothing was written";
  auto words = [&](const std::string& how) { return std::string(loaded).replace(loaded.find("{}"), 2, how); };
  struct Case {
    const char* name;
    std::string svg;
    std::string refusal = {};  // empty: left as written
  };
  // In the custom property case the figure declares --c red itself while the import declares it
  // green. The value is refused as unknown instead of being taken from the figure's own rule.
  const Case cases[] = {
      {"a var() in an imported sheet", reach_figure("\n" + imported("rect { fill: var(--c) }")),
       words("an @import of the <style> on line 2")},
      {"a var() in a sheet an imported sheet imports",
       reach_figure("\n" + imported("@import url('data:text/css,rect { fill: var(--c) }');")),
       words("an @import of the <style> on line 2")},
      {"a var() in a linked sheet", linked("rect { fill: var(--c) }") + reach_figure(""),
       words("an xml-stylesheet instruction on line 1")},
      {"a document to rewrite in an imported sheet", reach_figure("\n" + imported("rect { fill: url(" + document + "%23x) }")),
       words("an @import of the <style> on line 2")},
      // What it declares makes the figure's values it may reach unsure.
      {"a custom property an imported sheet declares",
       reach_figure(imported(":root { --c: green }") + "<style>:root { --c: red }</style>" + rect),
       "the figure's SVG uses var(--c) on line 2, whose value this program cannot tell; nothing was written"},
      {"a linked sheet that may colour a drop shadow", linked("feDropShadow { flood-color: red }") + reach_figure(shadow),
       "the figure's SVG has a style sheet on line 1 that this program cannot read, which may set the colour of the "
       "<feDropShadow> on line 3; nothing was written"},
      // librsvg loads a sheet of type text/css alone, and none named by a URL with a fragment.
      {"a var() in a sheet of another type", reach_figure("<style>@import url(\"data:text/plain,rect { fill: var(--c) "
                                                          "}\");</style>")},
      {"a var() in a sheet with a fragment", reach_figure(imported("rect { fill: var(--c) }#x"))},
      {"a linked sheet of another type",
       "<?xml-stylesheet type=\"text/xsl\" href=\"data:text/css,rect { fill: var(--c) }\"?>" + reach_figure("")},
      {"a sheet with nothing to rewrite", reach_figure(imported("rect { fill: green }"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_written_or_refused(c.svg, c.refusal);
  }
}

// These references do load a document that needs rewriting, unlike those left as written above,
// but the place that holds the URL is one the rewrite cannot edit. The message names the element
// that holds it, not the embedded document's contents.
TEST(FigureRewriteReachTest, AReferenceThatCannotBeWrittenAgainInItsPlaceIsRefusedByPlace) {
  const std::string url = data_url(reach_figure("<style>:root { --c: green }</style><pattern id=\"x\" width=\"9\" "
                                                "height=\"9\"><rect width=\"9\" height=\"9\" fill=\"var(--c)\"/></pattern>")) +
                          "#x";
  const std::string refusal = "the figure's SVG embeds a document that must be rewritten as a data: URL in the <{}> on "
                              "line 2, where this program cannot write it again; nothing was written";
  auto words = [&](const std::string& element) { return std::string(refusal).replace(refusal.find("{}"), 2, element); };
  const std::pair<std::string, std::string> cases[] = {
      {"<style>:root { --s: red }</style>\n<rect width=\"9\" height=\"9\" style=\"fill: url(" + url +
           "); stroke: var(--s)\"/>",
       words("rect")},
      {"\n<style>rect { fill: url(" + url + ") }<desc>a sheet with an element in it</desc></style>", words("style")},
  };
  for (const auto& [body, expected] : cases) {
    // Cut short because the bodies carry a whole encoded document.
    SCOPED_TRACE(body.substr(0, 80));
    const auto refused = read_figure_for_drawing(reach_figure(body)).drawn;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, expected);
  }
  // A value that holds a declared entity's reference, whose text the parser's value does not show.
  const auto entity = read_figure_for_drawing("<!DOCTYPE svg [<!ENTITY e \"stroke: red\">]>\n" +
                                              reach_figure("<rect style=\"fill: url(" + url + "); &e;\"/>"))
                          .drawn;
  ASSERT_FALSE(entity.has_value());
  EXPECT_EQ(entity.error().text, words("rect"));
}

// The bytes of the first base64 data: URL in the markup.
std::string first_data_url_bytes(const std::string& markup) {
  // Steps over the 8 characters of ";base64,". The markup must contain such a URL; the function
  // does not look for its absence.
  const std::size_t from = markup.find(";base64,") + 8;
  // Ends at a double quote, a closing parenthesis or a #, whichever closes the URL in an
  // attribute, in url() or before a fragment. None of them is a base64 character, so the data
  // cannot be cut early.
  const auto bytes = base64::decode(std::string_view(markup).substr(from, markup.find_first_of("\")#", from) - from));
  // Data that does not decode gives an empty string, which the caller's check on the size turns
  // into a failure.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Four bounds in turn: a document written back compressed, one that inflates past the bound, one
// that passes it only once rewritten, and many that pass it together. Each has its own message.
TEST(FigureRewriteReachTest, ACompressedDocumentIsRewrittenCompressedAndTheirInflatedBytesAreBoundTogether) {
  // 9 MiB once inflated: written back so, its base64 in the <image>'s tag would pass what librsvg's
  // parser reads of one.
  const std::string padding = "<!--" + std::string(std::size_t{9} << 20, ' ') + "-->";
  const std::string document = reach_figure(padding + "<style>:root { --c: green }</style><rect width=\"120\" "
                                                      "height=\"90\" fill=\"var(--c)\"/>");
  const std::string by_hand = reach_figure(padding + "<rect width=\"120\" height=\"90\" fill=\"green\"/>");
  const std::string image = "<image width=\"120\" height=\"90\" href=\"";
  const std::string svg = reach_figure(image + data_url(gzip(document)) + "\"/>");
  const auto rewritten = read_figure_for_drawing(svg).drawn;
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text;
  const std::string put_back = first_data_url_bytes(*rewritten);
  ASSERT_GE(put_back.size(), 2u);
  EXPECT_EQ(put_back.substr(0, 2), "\x1f\x8b");
  // The encoded 9 MiB would be 12 MiB of base64, so staying under 1 MiB shows that the inflated
  // text was not put back, beyond the gzip signature checked above.
  EXPECT_LT(rewritten->size(), std::size_t{1} << 20);
  const testing::FigurePixels ours = exported(svg);
  // The twin is compressed too: plain, its image tag would be longer than the parser reads, and
  // rsvg-convert would have nothing to compare.
  const testing::FigurePixels twin =
      testing::rsvg_convert_pixels(reach_figure(image + data_url(gzip(by_hand)) + "\"/>"), 240, 180);
  // The green rect covers the whole figure, 43200 px, so the floor asks for nearly all of it.
  EXPECT_GT(painted(twin), 40000u);
  EXPECT_LE(testing::figure_difference(ours, twin).largest, 3);

  // 80 MiB of comment inflated from 80 KB: refused at the figure's bound, in words.
  const std::string bomb = reach_figure("<!--" + std::string(std::size_t{80} << 20, ' ') + "-->") ;
  const auto refused = read_figure_for_drawing(reach_figure("\n" + image + data_url(gzip(bomb)) + "\"/>")).drawn;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "the figure's SVG embeds a compressed SVG document in the <image> on line 2 that decompresses to more than "
            "the 67108864 bytes a figure may take; nothing was written");

  // One that comes within the bound but whose rewrite would inflate past it.
  const std::string value = "rgb(0, 128, 0" + std::string(std::size_t{1} << 20, ' ') + ")";
  // Written with one copy of the 1 MiB value the document is far within the bound; 70 copies of it
  // are not, as the bound is 64 MiB.
  const std::string growing = repeated_var(value, 70);
  const auto grown = read_figure_for_drawing(reach_figure("\n" + image + data_url(gzip(growing)) + "\"/>")).drawn;
  ASSERT_FALSE(grown.has_value());
  // The expected size is worked out, not measured: each use puts the value in place of the 8
  // characters of var(--c), adding 1048582 bytes, or 73400740 for the 70. The declaration stays in
  // the sheet, so its copy is already part of the document's size.
  EXPECT_EQ(grown.error().text, "the figure's SVG embeds a compressed SVG document in the <image> on line 2 that would "
                                "decompress to " + std::to_string(growing.size() + 70 * (value.size() - 8)) +
                                    " bytes once rewritten, once var(--c), used 70 times, is written out at each use, "
                                    "more than the 67108864 bytes a figure may take; nothing was written");

  // A document of 1 MiB inflated, used 100 times: the 65th passes the bound the documents share.
  const std::string empty = reach_figure("<!---->");
  // The length of the same figure with an empty comment is taken off first, so that the padded
  // document is 1 MiB to the byte. The count of documents below depends on it being exact.
  const std::string mebibyte = reach_figure("<!--" + std::string((std::size_t{1} << 20) - empty.size(), ' ') + "-->");
  ASSERT_EQ(mebibyte.size(), std::size_t{1} << 20);
  const std::string use = "\n" + image + data_url(gzip(mebibyte)) + "\"/>";
  std::string uses;
  for (int i = 0; i < 100; ++i) uses += use;
  const auto together = read_figure_for_drawing(reach_figure(uses)).drawn;
  ASSERT_FALSE(together.has_value());
  EXPECT_EQ(together.error().text,
            "the figure's SVG embeds compressed SVG documents that decompress together to more than the 67108864 bytes "
            "a figure may take, the last of them read in the <image> on line 66; nothing was written");
}

// Tests the limits of the parser that reads the rewrite, which are separate from the figure's own
// bound: figures of about 10 MB are well within 64 MiB and are still refused when one tag or one
// section is too long.
TEST(FigureRewriteReachTest, ATagOrASectionTheRewriteWouldWritePastWhatLibrsvgsParserReadsIsRefusedNamingIt) {
  // A rect whose style uses var(--c) `uses` times, the value `bytes` long; the tag as written.
  const auto styled = [](std::size_t bytes, int uses) {
    // The spaces make up what the 14 other characters of the value leave, so `bytes` must be at
    // least 14; less would wrap around to a huge length.
    std::string value = "rgb(0, 128, 0" + std::string(bytes - 14, ' ') + ")";
    std::string style;
    for (int i = 0; i < uses; ++i) style += "fill: var(--c); ";
    return std::pair{reach_figure("<style>:root { --c: " + value + " }</style>\n<rect width=\"120\" height=\"90\" "
                                  "style=\"" + style + "\"/>"),
                     std::string("<rect width=\"120\" height=\"90\" style=\"\"/>").size() +
                         static_cast<std::size_t>(uses) * (std::string("fill: ; ").size() + bytes)};
  };
  // A sheet whose rule takes var(--c) (green), padded so that its text is written in `bytes`.
  const auto sheet = [](std::size_t bytes) {
    // Source and result differ in length, since var(--c) is 3 characters longer than green. The
    // padding is therefore counted from the written form below, and goes inside the comment, where
    // it changes no rule.
    const std::string rules = ":root { --c: green } rect { fill: var(--c) } /**/";
    const std::string written = ":root { --c: green } rect { fill: green } /**/";
    return reach_figure("\n<style>" + rules.substr(0, rules.size() - 2) + std::string(bytes - written.size(), ' ') +
                        "*/</style><rect width=\"120\" height=\"90\"/>");
  };
  // A compressed document whose var(--c), 1 MiB of text no window of deflate repeats, is used 12
  // times: compressed again, its base64 passes what the parser reads of the <image>'s tag.
  std::mt19937 random(7);
  std::string noise;
  const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Drawn from 62 letters a character still takes about 6 bits, so deflate saves only a quarter.
  // The generator has a fixed seed, which gives the same text in each run.
  for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) noise += letters[random() % letters.size()];
  std::string rects;
  // Copies 1 MiB apart lie outside deflate's window of 32 KiB, so each costs about 0.75 MiB again.
  // Twelve make some 9 MiB, and 12 MiB in base64, past the 9999999 bytes of a tag.
  for (int i = 0; i < 12; ++i) rects += "<rect width=\"9\" height=\"9\" data-n=\"var(--c)\" fill=\"var(--c)\"/>";
  const std::string noisy = reach_figure("<style>:root { --c: green" + noise + " }</style>" + rects);
  const std::string tag_words = "the figure's SVG would hold a start tag of {} bytes in the <{}> on line 2 once "
                                "rewritten, more than the 9999999 bytes librsvg's XML parser reads of one; nothing "
                                "was written";
  const auto words = [](std::string text, const std::string& bytes, const std::string& element) {
    // Fills the first "{}" with the size, after which the element's is the first one left; the
    // order of the two calls matters.
    text.replace(text.find("{}"), 2, bytes);
    return text.replace(text.find("{}"), 2, element);
  };
  // 62 − 14 = 48 bytes, everything in the tag but the value. Taking it off a wanted tag length
  // gives the length of value to ask for, as the next lines do.
  const std::size_t one_use = styled(14, 1).second - 14;  // the tag of one use, but the value
  const auto [ten_uses, ten_uses_tag] = styled(std::size_t{1} << 20, 10);
  const auto [longest, longest_tag] = styled(9'995'000 - one_use, 1);
  const auto [too_long, too_long_tag] = styled(10'000'000 - one_use, 1);
  // Checks the test's own arithmetic before the cases rely on it.
  ASSERT_EQ(longest_tag, 9'995'000u);
  ASSERT_EQ(too_long_tag, 10'000'000u);
  struct Case {
    const char* name;
    std::string svg;
    // The word "image" is a marker, not a message: the size of the compressed tag depends on the
    // compressor, so that case is checked by the beginning and end of its text.
    std::string refusal;  // empty: drawn, green, as rsvg-convert draws the rewrite
  };
  // The two bounds differ by one: a tag of 10000000 bytes is refused, while a sheet of 10000000
  // bytes passes and one byte more is refused.
  const Case cases[] = {
      {"1 MiB used 10 times in one style", ten_uses, words(tag_words, std::to_string(ten_uses_tag), "rect")},
      {"a tag of 9,995,000 bytes", longest, ""},
      {"a tag of 10,000,000 bytes", too_long, words(tag_words, "10000000", "rect")},
      {"a compressed document that grows past it compressed again",
       reach_figure("\n<image width=\"120\" height=\"90\" href=\"" + data_url(gzip(noisy)) + "\"/>"), "image"},
      {"a sheet written in 10,000,000 bytes", sheet(10'000'000), ""},
      {"a sheet written in 10,000,001 bytes", sheet(10'000'001),
       "the figure's SVG would hold a CDATA section of 10000001 bytes in the <style> on line 2 once rewritten, more "
       "than the 10000000 bytes librsvg's XML parser reads of one; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drawn = read_figure_for_drawing(c.svg).drawn;
    const std::string refusal = drawn.has_value() ? std::string() : drawn.error().text;
    // Had the figure been drawn, the text here would be empty and both checks would fail, so no
    // separate check for a refusal is needed.
    if (c.refusal == "image") {
      EXPECT_TRUE(refusal.starts_with("the figure's SVG would hold a start tag of ")) << refusal;
      EXPECT_TRUE(refusal.ends_with(" bytes in the <image> on line 2 once rewritten, more than the 9999999 bytes "
                                    "librsvg's XML parser reads of one; nothing was written"))
          << refusal;
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
    if (c.refusal.empty() && drawn.has_value()) {
      // Draws the rewritten markup, not the figure as given: the question is whether librsvg's
      // parser still reads it at this length.
      EXPECT_GT(pixels_of_colour(testing::rsvg_convert_pixels(*drawn, 240, 180), kGreen), 40000u);
    }
  }
  // The bound is librsvg's own: it reads the figure written so by hand no better.
  const std::string by_hand = reach_figure("<rect width=\"120\" height=\"90\" fill=\"green\" data-x=\"" +
                                           std::string(10'000'000 - 62, 'x') + "\"/>");
  // Empty pixels are how this helper shows that rsvg-convert drew nothing; the rect would
  // otherwise have filled the figure.
  EXPECT_TRUE(testing::rsvg_convert_pixels(by_hand, 240, 180).rgba.empty());
}

// A document embedded `depth` deep in <image>s, the innermost holding `body`.
std::string nested(const std::string& body, int depth) {
  // Depth 0 is the body's figure alone, so the result holds depth + 1 documents. Each level
  // encodes the one inside it again, growing it by a third: six levels make it more than five
  // times as long.
  std::string text = reach_figure(body);
  for (int level = 0; level < depth; ++level) {
    text = reach_figure("<image width=\"120\" height=\"90\" href=\"" + data_url(text) + "\"/>");
  }
  return text;
}

// Each case changes the size, number, encoding or depth of the embedded documents around the same
// two simple rewrites. The twins use the same padding, line breaks and nesting, leaving the
// rewrite as the difference.
TEST(FigureRewriteReachTest, TheFormsThatOnceReadAFreedHeaderAreDrawnAsTheirTwins) {
  // The icon of a pictorial chart: a circle whose opacity is folded into its fill.
  const std::string icon = "<circle cx=\"60\" cy=\"45\" r=\"40\" fill=\"#c23\" opacity=\"0.4\"/>";
  const std::string icon_by_hand = "<circle cx=\"60\" cy=\"45\" r=\"40\" fill=\"#c23\" fill-opacity=\"0.4\"/>";
  const std::string shadow = "<filter id=\"s\"" + kShadowRegion +
                             "><feDropShadow dx=\"6\" dy=\"6\" stdDeviation=\"3\"/></filter><rect x=\"20\" y=\"20\" "
                             "width=\"60\" height=\"40\" fill=\"#36c\" filter=\"url(#s)\"/>";
  const std::string shadow_by_hand = "<filter id=\"s\"" + kShadowRegion + ">" + kShadowPrimitives +
                                     "</filter><rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"#36c\" "
                                     "filter=\"url(#s)\"/>";
  const std::string padding = "<!--" + std::string(100 << 10, 'p') + "-->";
  // The copies all lie at the same place, so translucent icons add up to a nearly solid circle.
  auto images = [](const std::string& document, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "<image width=\"120\" height=\"90\" href=\"" + data_url(document) + "\"/>";
    return out;
  };
  // Base64 broken by a character reference every 76 characters, as rsvg-convert reads it.
  auto broken_lines = [](const std::string& document) {
    const std::string url = data_url(document);
    std::string out;
    // A plain line break in an attribute would be read as a space, while a character reference
    // leaves a real line feed in the value. That line feed is what the reading of the base64 has
    // to pass over.
    for (std::size_t at = 0; at < url.size(); at += 76) out += url.substr(at, 76) + "&#10;";
    return "<image width=\"120\" height=\"90\" href=\"" + out + "\"/>";
  };
  struct Case {
    const char* name;
    std::string svg, by_hand;
  };
  const Case cases[] = {
      {"91 icons in a figure over 100 KB", reach_figure(padding + images(reach_figure(icon), 91)),
       reach_figure(padding + images(reach_figure(icon_by_hand), 91))},
      {"a shadowed square padded to 100 KB", reach_figure(images(reach_figure(padding + shadow), 1)),
       reach_figure(images(reach_figure(padding + shadow_by_hand), 1))},
      {"base64 broken by &#10;", reach_figure(broken_lines(reach_figure(shadow))), reach_figure(broken_lines(reach_figure(shadow_by_hand)))},
      {"six deep", nested(shadow, 6), nested(shadow_by_hand, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::FigurePixels ours = exported(c.svg);
    const testing::FigurePixels twin = testing::rsvg_convert_pixels(c.by_hand, 240, 180);
    // Makes sure that the twin drew something, as two empty pictures would agree as well.
    EXPECT_GT(painted(twin), 4000u);
    EXPECT_LE(testing::figure_difference(ours, twin).largest, 3);
  }
}

TEST(FigureRewriteReachTest, DocumentsAreReadSevenDeepAndRefusedEightDeep) {
  // Needs no rewriting itself, so depth is the one thing that can get these figures refused.
  const std::string square = "<rect width=\"120\" height=\"90\" fill=\"green\"/>";
  // Seven deep means eight documents counting the figure, which agrees with the "more than 8 deep"
  // of the refusal below.
  EXPECT_TRUE(read_figure_for_drawing(nested(square, 7)).drawn.has_value());
  const auto refused = read_figure_for_drawing(nested(square, 8)).drawn;
  ASSERT_FALSE(refused.has_value());
  std::string where = " on line 1";
  // The place is told from the inside out. The image that would open the ninth document lies in
  // the eighth, itself reached through seven images, so the phrase is added seven times.
  for (int level = 0; level < 7; ++level) where += " of the document embedded in the <image> on line 1";
  EXPECT_EQ(refused.error().text, "the figure's SVG embeds documents in documents more than 8 deep (the <image>" +
                                      where + "), which this program does not read; nothing was written");
}

}  // namespace
}  // namespace palisor::exports

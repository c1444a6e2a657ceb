// Where the figure's rewrite reaches: documents embedded as data: URLs (each rewritten as the figure
// is, or refused by name), two rewrites of one element (each made, drawn as rsvg-convert draws the
// hand-rewritten form), the rewrite's bound (counted before anything is copied), and the drop
// shadow as Filter Effects defines it (its subregion, the style sheet's rules by type and by id).
#include "core/base64.hpp"
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

constexpr const char* kRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

std::string reach_figure(const std::string& body) { return kRoot + body + "</svg>"; }

// The 120 x 90 pt figure exported at 144 dpi (240 x 180 px).
testing::FigurePixels exported(const std::string& svg, const FigureRenderOptions& options = {}) {
  const auto png = render_figure(svg, "png", 120, 90, 144, options);
  EXPECT_TRUE(png.has_value()) << png.error();
  return png ? testing::figure_pixels(*png) : testing::FigurePixels{};
}

// Pixels of a colour: mostly blue, green or red.
std::size_t pixels_of_colour(const testing::FigurePixels& p, int channel) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    const int c = p.rgba[i + channel];
    const int others = std::max(p.rgba[i + (channel + 1) % 3], p.rgba[i + (channel + 2) % 3]);
    if (c > 100 && c - others > 60) ++n;
  }
  return n;
}

constexpr int kRed = 0, kGreen = 1, kBlue = 2;

std::string data_url(const std::string& document) { return "data:image/svg+xml;base64," + base64::encode(document); }

TEST(FigureRewriteReachTest, AnEmbeddedDocumentIsDrawnAsItsHandRewrittenTwinOrRefusedByName) {
  struct Content {
    const char* name;
    std::string body;
    std::string by_hand;  // what librsvg draws of it, written by hand; empty: refused
    int colour;           // the colour it draws
  };
  const std::string square = "<rect x=\"20\" y=\"20\" width=\"60\" height=\"40\" fill=\"#36c\" filter=\"url(#f)\"/>";
  const std::string filter = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">";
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
    const char* element;
    std::string (*embed)(const std::string& url);
  };
  const Form forms[] = {
      {"image", [](const std::string& url) { return "<image width=\"120\" height=\"90\" href=\"" + url + "\"/>"; }},
      {"feImage",
       [](const std::string& url) {
         return "<filter id=\"e\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"120\" height=\"90\">"
                "<feImage x=\"0\" y=\"0\" width=\"120\" height=\"90\" href=\"" +
                url + "\"/></filter><rect width=\"120\" height=\"90\" filter=\"url(#e)\"/>";
       }},
      {"xi:include",
       [](const std::string& url) {
         return "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" + url + "\"/>";
       }},
  };
  for (const Form& form : forms) {
    for (const Content& content : contents) {
      SCOPED_TRACE(std::string(form.element) + " holding " + content.name);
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
      EXPECT_GT(pixels_of_colour(ours, content.colour), 4000u);
      const testing::FigurePixels twin =
          testing::rsvg_convert_pixels(reach_figure(form.embed(data_url(reach_figure(content.by_hand)))), 240, 180);
      EXPECT_LE(testing::figure_difference(ours, twin).largest, 3);
    }
  }
}

TEST(FigureRewriteReachTest, TwoRewritesOfOneElementAreBothMade) {
  struct Case {
    const char* name;
    std::string figure;
    std::string by_hand;  // as rsvg-convert draws it
    int colour;
    std::string rewritten;  // what the rewritten element holds: both of its edits
  };
  const std::string shadowed = "<path d=\"M20 20h60v40h-60z\" fill=\"#36c\" filter=\"url(#f)\"/>";
  const std::string region = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\"";
  const std::string primitives =
      "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"2\"/><feOffset dx=\"6\" dy=\"6\" result=\"o\"/>"
      "<feFlood flood-color=\"{}\"/><feComposite in2=\"o\" operator=\"in\"/>"
      "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>";
  auto with_flood = [&](const std::string& colour) {
    std::string text = primitives;
    return text.replace(text.find("{}"), 2, colour);
  };
  const std::string red = "<style>:root { --c: red }</style>";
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
    EXPECT_NE(rewritten->find(c.rewritten), std::string::npos) << *rewritten;
    const testing::FigurePixels ours = exported(reach_figure(c.figure));
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(reach_figure(c.by_hand), 240, 180);
    ASSERT_FALSE(theirs.rgba.empty()) << "rsvg-convert did not draw the hand-rewritten form";
    EXPECT_GT(pixels_of_colour(theirs, c.colour), 500u);
    EXPECT_LE(testing::figure_difference(ours, theirs).largest, 3);
  }
}

TEST(FigureRewriteReachTest, ADropShadowIsDrawnAsFilterEffectsDefinesIt) {
  struct Case {
    const char* name;
    std::string sheet, shadow;  // the sheet and the shadow's own attributes
    std::string merge, flood;   // the hand-written form's merge and flood attributes
  };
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
    if (!c.flood.empty()) {
      EXPECT_GT(pixels_of_colour(ours, kRed), 500u);
    }
  }
}

// A figure that uses one custom property of `value` `uses` times.
std::string repeated_var(const std::string& value, std::size_t uses) {
  std::string body = "<style>:root { --c: " + value + " }</style>";
  for (std::size_t i = 0; i < uses; ++i) body += "<rect width=\"4\" height=\"4\" fill=\"var(--c)\"/>";
  return reach_figure(body);
}

TEST(FigureRewriteReachTest, ARewriteIsDrawnUpToItsBoundAndRefusedPastItBeforeAnythingIsCopied) {
  const std::string svg = repeated_var("rgb(0, 128, 0" + std::string(1000, ' ') + ")", 64);
  const auto unbounded = read_figure_for_drawing(svg, std::size_t{1} << 30).drawn;
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().text;
  const std::size_t size = unbounded->size();
  FigureRenderOptions options;
  options.markup_limit = size;
  EXPECT_GT(pixels_of_colour(exported(svg, options), kGreen), 0u);
  options.markup_limit = size - 1;
  const auto over = render_figure(svg, "png", 120, 90, 144, options);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the figure's SVG would take " + std::to_string(size) +
                              " bytes to be drawn, once var(--c), used 64 times, is written out at each use, more than "
                              "the " + std::to_string(size - 1) + " bytes a figure may take; nothing was written");

  // A 16 MiB value used 3,000 times would ask for 47 GiB: refused at the program's own bound, with
  // the program's peak grown by no more than a few copies of the request.
  const std::string large = repeated_var("rgb(0, 128, 0" + std::string(std::size_t{16} << 20, ' ') + ")", 3000);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto refused = read_figure_for_drawing(large).drawn;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find(", once var(--c), used 3000 times, is written out at each use, more than the "
                                      "67108864 bytes a figure may take"),
            std::string::npos)
      << refused.error().text;
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, static_cast<long>(6 * large.size()));
}

}  // namespace
}  // namespace palisor::exports

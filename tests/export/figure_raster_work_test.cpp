// The layers read from a figure's markup: every spelling through which librsvg reaches a filter is
// seen (the figure is drawn blurred exactly when the reader says it has filters), the figure's own
// text never counts, and markup that can bring in layers the reader cannot count is refused even
// when small, with a text that names it.
#include "export/figure_raster_work.hpp"

#include "core/base64.hpp"
#include "export/figure_export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::exports {
namespace {

// A 20 by 20 figure; the bodies draw a red square from 5 to 15.
std::string layered_svg(const std::string& prolog, const std::string& body) {
  return prolog +
         "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" "
         "height=\"20\">" +
         body + "</svg>";
}

// The green channel two pixels left of the square's edge: 255 (white) unless a blur spread the red.
int green_beside_square(const std::vector<std::uint8_t>& png_bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
  return rgba.size() < 20 * 20 * 4 ? -1 : rgba[(10 * 20 + 3) * 4 + 1];
}

// The square without its paint, and with it.
const std::string kShape = "<rect x=\"5\" y=\"5\" width=\"10\" height=\"10\"";
const std::string kSquare = kShape + " fill=\"#ff0000\"";
const std::string kBlurSheet = base64::encode(std::string("rect { filter: blur(2px) }"));
const std::string kBlurredFigure = layered_svg("", kSquare + " style=\"filter: blur(2px)\"/>");
const std::string kBlurredDocument = base64::encode(kBlurredFigure);
// A document whose blurred square is the element "r".
const std::string kBlurredElementDocument =
    base64::encode(layered_svg("", kSquare + " id=\"r\" style=\"filter: blur(2px)\"/>"));

// An xi:include of the reference, with the given attributes and content.
std::string xinclude(const std::string& href, const std::string& more = "", const std::string& content = "") {
  return "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" + href + "\"" + more + ">" + content +
         "</xi:include>";
}

// The text as the body of a data: URL in a quoted attribute: "%", quotes, "<", "&" and "#" as %XX.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("%\"<&#").find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The blurred figure and a space in forgiving Base64: a line break inside, no padding, and the
// unused bits of its last symbol set.
std::string forgiving_base64_figure() {
  constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = base64::encode(kBlurredFigure + " ");
  text.erase(text.find("=="));
  text.back() = kSymbols[kSymbols.find(text.back()) + 1];
  return text.substr(0, 40) + "&#10;" + text.substr(40);
}

// The figure included in a figure `depth` times, each through a percent-encoded data: URL.
std::string nested(std::string figure, int depth) {
  for (int i = 0; i < depth; ++i) figure = layered_svg("", xinclude("data:," + percent_encoded(figure)));
  return figure;
}

TEST(FigureRasterWorkTest, EverySpellingOfAFilterIsSeenAndWhatCannotBeCountedIsRefused) {
  // The surfaces the layers need on the figure's page of 20 x 20 pixels, besides the canvas.
  struct Work {
    std::uint64_t page_surfaces;
    std::uint64_t region_surfaces;
  };
  struct Case {
    std::string name;
    std::string svg;
    Work work;
    UncountedLayers uncounted = UncountedLayers::None;
  };
  const std::vector<Case> cases = {
      {"plain figure",
       layered_svg("", "<clipPath id=\"c\"><rect width=\"18\" height=\"18\"/></clipPath>" + kSquare +
                           " fill-opacity=\"0.9\" stroke-opacity=\"0.5\" clip-path=\"url(#c)\"/>"
                           "<image href=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\" "
                           "width=\"1\" height=\"1\"/>"
                           "<text x=\"1\" y=\"19\" font-size=\"2\">raw data: 5 sessions, result 3</text>"),
       {0, 0}},
      // Words in the figure's text, in a comment and in a title are not markup.
      {"words in text",
       layered_svg("", "<title>Masked filter result=\"x\"</title><!-- filter mask @import <!ENTITY -->" + kSquare +
                           "/><text x=\"1\" y=\"19\" font-size=\"2\">Filtered: hand raising, J. Maskell, see @import "
                           "notes, &lt;!ENTITY x&gt;, data:image/svg+xml<tspan>filter: blur(2px)</tspan></text>"),
       {0, 0}},
      // A reference the parser draws nothing for is not a filter.
      {"filter none", layered_svg("", kSquare + " filter=\"none\" mask=\" NONE\"/>"), {0, 0}},
      {"filter element", layered_svg("", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter>" + kSquare +
                                             " filter=\"url(#f)\"/>"),
       {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"named results",
       layered_svg("", "<s:filter xmlns:s=\"http://www.w3.org/2000/svg\" id=\"f\"><s:feGaussianBlur stdDeviation=\"2\" "
                       "result=\"blur\"/><s:feOffset result = 'moved'/><s:feMerge><s:feMergeNode in=\"blur\"/>"
                       "<s:feMergeNode in=\"moved\"/></s:feMerge></s:filter>" + kSquare + " filter=\"url(#f)\"/>"),
       {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces + 2}},
      {"CSS function", layered_svg("", kSquare + " style=\"filter: blur(2px)\"/>"), {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"style sheet", layered_svg("", "<style>rect { filter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"decimal reference", layered_svg("", kSquare + " style=\"&#102;ilter: blur(2px)\"/>"), {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"hexadecimal reference", layered_svg("", kSquare + " style=\"&#x66;ilter: blur(2px)\"/>"), {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"CSS escape", layered_svg("", "<style>rect { f\\69lter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"CSS escape ended by a space", layered_svg("", "<style>rect { \\000066 ilter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"reference to a CSS escape", layered_svg("", "<style>rect { &#92;66 ilter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      // A style element's sheet is its own text and CDATA alone, run on past the elements inside
      // it, whose text is not CSS (librsvg ignores them, an include's fallback too).
      {"style sheet after an inner style element",
       layered_svg("", "<style><style>x</style>rect { filter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"style sheet before an inner style element",
       layered_svg("", "<style>rect { filter: blur(2px) }<style>x</style></style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"word split by an element in a style sheet",
       layered_svg("", "<style>rect { fil<g>x</g>ter: blur(2px) }</style>" + kSquare + "/>"), {kFilterWorkSurfaces, 0}},
      {"word split between CDATA and text", layered_svg("", "<style><![CDATA[rect { fil]]><g/>ter: blur(2px) }</style>" + kSquare + "/>"),
       {kFilterWorkSurfaces, 0}},
      {"CSS in elements inside a style element",
       layered_svg("", "<style><g>rect { filter: blur(2px) }</g>" +
                           xinclude("blurred.css", "", "<xi:fallback>rect { filter: blur(2px) }</xi:fallback>") +
                           "</style>" + kSquare + "/>"),
       {0, 0}},
      {"XInclude of a style sheet after an inner style element",
       layered_svg("", xinclude("data:," + percent_encoded(layered_svg(
                                               "", "<style><style/><style>x</style>rect { filter: blur(2px) }</style>" +
                                                       kSquare + "/>")))),
       {kFilterWorkSurfaces, 0}},
      {"XInclude of a word split by an element in a style sheet",
       layered_svg("", xinclude("data:image/svg+xml;base64," +
                                base64::encode(layered_svg("", "<style>rect { fil<g>x</g>ter: blur(2px) }</style>" +
                                                                   kSquare + "/>")))),
       {kFilterWorkSurfaces, 0}},
      {"mask", layered_svg("", "<mask id=\"m\"><rect width=\"20\" height=\"20\" fill=\"white\" fill-opacity=\"0.5\"/>"
                               "</mask>" + kSquare + " mask=\"url(#m)\"/>"),
       {kMaskWorkSurfaces + 1, 0}},
      {"entity", layered_svg("<!DOCTYPE svg [<!ENTITY r \"&#60;rect x='5' y='5' width='10' height='10'/&#62;\">]>", "&r;"),
       {0, 0}, UncountedLayers::Entities},
      // A DOCTYPE naming the public DTD declares nothing: the figure is read as any other.
      {"public DOCTYPE",
       layered_svg("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                   "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">",
                   kSquare + "/>"),
       {0, 0}},
      {"linked style sheet",
       layered_svg("<?xml-stylesheet type=\"text/css\" href=\"data:text/css;base64," + kBlurSheet + "\"?>", kSquare + "/>"),
       {0, 0}, UncountedLayers::LinkedStyleSheet},
      {"imported style sheet",
       layered_svg("", "<style>@import url(data:text/css;base64," + kBlurSheet + ");</style>" + kSquare + "/>"),
       {0, 0}, UncountedLayers::ImportedStyleSheet},
      {"imported style sheet in a style attribute", layered_svg("", kSquare + " style=\"@IMPORT 'x.css'\"/>"),
       {0, 0}, UncountedLayers::ImportedStyleSheet},
      {"embedded document",
       layered_svg("", "<image width=\"20\" height=\"20\" xlink:href=\"data:image/svg+xml;base64," + kBlurredDocument +
                           "\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document without a type",
       layered_svg("", "<image width=\"20\" height=\"20\" href = ' data:;base64," + kBlurredDocument + "'/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      // The URL parser drops tabs and line breaks anywhere in a reference and reads the scheme in
      // any case.
      {"embedded document, scheme split by a tab",
       layered_svg("", "<image width=\"20\" height=\"20\" href=\"da&#9;ta:image/svg+xml;base64," + kBlurredDocument + "\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document, scheme split by a carriage return",
       layered_svg("", "<image width=\"20\" height=\"20\" href=\"d&#13;ata:image/svg+xml;base64," + kBlurredDocument + "\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document, scheme split by a line feed",
       layered_svg("", "<image width=\"20\" height=\"20\" xlink:href=\" DATA&#10;:image/svg+xml;base64," +
                           kBlurredDocument + "\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      // A type the MIME type parser cannot read is no type: librsvg tells an SVG from its bytes.
      {"embedded document typed as an image the parser cannot read",
       layered_svg("", "<image width=\"20\" height=\"20\" href=\"data:image/png x;base64," + kBlurredDocument + "\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      // A fragment names an element of the URL's document, read as SVG whatever its type.
      {"element of a document typed as an image",
       layered_svg("", "<use href=\"data:image/png;base64," + kBlurredElementDocument + "#r\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"element of a document typed as an image, in CSS",
       layered_svg("", kSquare + " style=\"fill: url(data:image/png;base64," + kBlurredElementDocument + "#r)\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document in CSS, scheme split by a tab",
       layered_svg("", kSquare + " style=\"fill: url('d\\9 ata:image/svg+xml;base64," + kBlurredDocument + "')\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document in CSS",
       layered_svg("", kSquare + " style=\"fill: url( 'data:image/svg+xml;base64," + kBlurredDocument + "')\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      // What an xi:include brings in counts as if it stood in the figure, however its data: URL is
      // spelt; librsvg includes any data: URL as markup, whatever type it names.
      {"XInclude", layered_svg("", xinclude("data:image/svg+xml;base64," + kBlurredDocument)), {kFilterWorkSurfaces, 0}},
      {"XInclude typed as an image, padded",
       layered_svg("", xinclude("data:image/png;base64," + base64::encode(kBlurredFigure + "  "))),
       {kFilterWorkSurfaces, 0}},
      {"percent-encoded XInclude spelt loosely",
       layered_svg("", xinclude(" &#9;DA&#10;TA:," + percent_encoded(kBlurredFigure) + " ", " parse=\"xml\"")),
       {kFilterWorkSurfaces, 0}},
      {"forgiving Base64 in an XInclude",
       layered_svg("", xinclude("data:image/svg+xml ; BASE64,  " + forgiving_base64_figure())),
       {kFilterWorkSurfaces, 0}},
      {"nested XIncludes", nested(kBlurredFigure, kFigureIncludeDepthLimit), {kFilterWorkSurfaces, 0}},
      {"fallback of an XInclude that loads nothing",
       layered_svg("", xinclude("blurred.svg", "", "<xi:fallback>" + kSquare + " style=\"filter: blur(2px)\"/>"
                                                   "</xi:fallback>")),
       {kFilterWorkSurfaces, 0}},
      // Text an xi:include brings in is words, even when it reads as markup.
      {"XInclude of text",
       layered_svg("", kSquare + "/><text x=\"1\" y=\"19\" font-size=\"2\">" +
                           xinclude("data:text/plain," + percent_encoded(kBlurredFigure), " parse=\"text\"") +
                           "</text>"),
       {0, 0}},
      {"XInclude of an unreadable data: URL",
       layered_svg("", kSquare + "/>" + xinclude("data:image/svg+xml;base64,@@")), {0, 0}, UncountedLayers::IncludedDocument},
      {"XInclude of a data: URL with a fragment",
       layered_svg("", kSquare + "/>" + xinclude("data:image/svg+xml;base64," + kBlurredDocument + "#f")),
       {0, 0}, UncountedLayers::IncludedDocument},
      {"XIncludes nested too deep", nested(kBlurredFigure, kFigureIncludeDepthLimit + 1),
       {0, 0}, UncountedLayers::IncludedDocument},
      // Each of the five documents a long one is nested in is about as long as the figure.
      {"XIncludes longer together than allowed",
       nested(layered_svg("", kSquare + "/><desc>" + std::string(4000, 'x') + "</desc>"),
              static_cast<int>(kFigureIncludedLengthFactor) + 1),
       {0, 0}, UncountedLayers::IncludedDocument},
      {"XInclude of entities",
       layered_svg("", xinclude("data:," + percent_encoded("<!DOCTYPE svg [<!ENTITY r \"x\">]><svg>&r;</svg>"))),
       {0, 0}, UncountedLayers::Entities},
      {"XInclude of an embedded document",
       layered_svg("", xinclude("data:," + percent_encoded(layered_svg(
                                               "", "<image width=\"20\" height=\"20\" href=\"data:image/svg+xml;base64," +
                                                       kBlurredDocument + "\"/>")))),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      // Only declarations count: selectors, class names, ids, other properties and "none" draw nothing.
      {"class names and ids that say filter or mask",
       layered_svg("", "<style>.filter-label { font-size: 2px } #mask-note, .chart-filter { fill: #ff0000 } "
                       ".legend-mask rect { color-interpolation-filters: sRGB; mask-type: alpha }</style>" +
                           kSquare + " class=\"filter-label chart-filter\" id=\"mask-note\"/>"),
       {0, 0}},
      {"computed styles saying none",
       layered_svg("", kSquare + " style=\"opacity: 1; filter: none; mask: none; clip-path: none; transform: none; "
                                 "color-interpolation-filters: linearrgb\"/>"),
       {0, 0}},
      {"none in capitals, escaped and important",
       layered_svg("", "<style>rect { FILTER: NONE !important; m\\61sk: none }</style>" + kSquare +
                                   " style=\"filter:none!important\" filter=\" None \"/>"),
       {0, 0}},
      {"filter and mask elements nothing refers to",
       layered_svg("", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\" result=\"b\"/></filter><mask id=\"m\">"
                       "<rect width=\"20\" height=\"20\" fill=\"white\"/></mask>" + kSquare + "/>"),
       {0, 0}},
      // A reference to no filter still draws the element on a layer and its copy; to no mask, nothing.
      {"references to no filter and no mask", layered_svg("", kSquare + " filter=\"url(#shadow)\" mask=\"url(#m)\"/>"),
       {kFilterLayerSurfaces, 0}},
      {"filter a style sheet declares for a class",
       layered_svg("", "<style>.shadowed { filter: url(#f) }</style><filter id=\"f\"><feGaussianBlur "
                       "stdDeviation=\"2\"/></filter>" + kSquare + " class=\"shadowed\"/>"),
       {kFilterWorkSurfaces, 0}},
      {"filter region in user space",
       layered_svg("", "<filter id=\"f\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"20\" height=\"12\">"
                       "<feGaussianBlur stdDeviation=\"2\"/></filter>" + kSquare + " filter=\"url(#f)\"/>"),
       {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"filter region of a bounding box under a scale",
       layered_svg("", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"4\"/></filter><g transform=\"scale(0.5)\">"
                       "<rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"#ff0000\" filter=\"url(#f)\"/></g>"),
       {kFilterLayerSurfaces, kFilterWorkSurfaces - kFilterLayerSurfaces}},
      {"filter region of a group, the page",
       layered_svg("", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter><g filter=\"url(#f)\">" +
                           kSquare + "/></g>"),
       {kFilterWorkSurfaces, 0}},
      // librsvg reads every presentation attribute as CSS: an escape, or a reference to a backslash
      // that makes one, hides no embedded document.
      {"embedded document in an escaped url() in fill",
       layered_svg("", kShape + " fill=\"url(\\64 ata:image/png;base64," + kBlurredElementDocument + "#r)\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document in an escaped function name",
       layered_svg("", kShape + " fill=\"\\75 rl(data:image/png;base64," + kBlurredElementDocument + "#r)\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document with an escaped colon",
       layered_svg("", kShape + " fill=\"url(data\\3a image/png;base64," + kBlurredElementDocument + "#r)\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document escaped through a character reference",
       layered_svg("", kShape + " fill=\"url(&#92;64 ata:image/png;base64," + kBlurredElementDocument + "#r)\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"embedded document in an escaped url() in stroke",
       layered_svg("", kShape + " stroke=\"url('\\64 ata:image/svg+xml;base64," + kBlurredElementDocument + "#r')\"/>"),
       {0, 0}, UncountedLayers::EmbeddedDocument},
      {"XInclude of an embedded document in an escaped url()",
       layered_svg("", xinclude("data:," + percent_encoded(layered_svg(
                                               "", kShape + " fill=\"url(\\64 ata:image/png;base64," +
                                                       kBlurredElementDocument + "#r)\"/>")))),
       {0, 0}, UncountedLayers::EmbeddedDocument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FigureLayers layers = read_figure_layers(c.svg);
    EXPECT_EQ(layers.uncounted, c.uncounted);
    const LayerWork work = layer_work(layers, 20, 20);
    EXPECT_EQ(work.page_surfaces, c.work.page_surfaces);
    EXPECT_EQ(work.region_surfaces, c.work.region_surfaces);
    const auto png = render_figure(c.svg, "png", 20, 20, 72);
    if (c.uncounted != UncountedLayers::None) {
      // Refused whatever the size, as PNG and as PDF, naming what brings the layers in.
      const std::string refusal = uncounted_layers_refusal(c.uncounted).value_or("");
      // Every row is reported: a figure drawn where it should be refused ends only its own row.
      EXPECT_FALSE(png.has_value());
      if (!png) {
        EXPECT_EQ(png.error(), refusal);
      }
      const auto pdf = render_figure(c.svg, "pdf", 20, 20, std::nullopt);
      EXPECT_FALSE(pdf.has_value());
      if (!pdf) {
        EXPECT_EQ(pdf.error(), refusal);
      }
      EXPECT_EQ(refusal.find("reduce"), std::string::npos) << refusal;
      continue;
    }
    if (!png) {
      ADD_FAILURE() << png.error();
      continue;
    }
    // librsvg draws a blur exactly where the reader saw a filter element or function drawn.
    const bool filtered = std::any_of(layers.filters.begin(), layers.filters.end(),
                                      [](const FilterUse& use) { return use.region_surfaces > 0; });
    if (filtered) {
      EXPECT_LT(green_beside_square(*png), 250);
    } else {
      EXPECT_EQ(green_beside_square(*png), 255);
    }
  }
}

// The same filter inline, through an xi:include and in the fallback of one gets the same answer: the
// same refusal when its surfaces pass the ceiling, as PNG and as PDF.
TEST(FigureRasterWorkTest, AFilterGetsTheSameAnswerInlineAndThroughXInclude) {
  // A square over the whole page, whose filter region is the page's.
  const std::string blurred = "<rect width=\"20\" height=\"20\" fill=\"#ff0000\" style=\"filter: blur(2px)\"/>";
  const std::string inline_figure = layered_svg("", blurred);
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"XInclude", layered_svg("", xinclude("data:image/svg+xml;base64," + base64::encode(inline_figure)))},
      {"XInclude typed as an image",
       layered_svg("", xinclude("data:image/png;base64," + base64::encode(inline_figure)))},
      {"percent-encoded XInclude", layered_svg("", xinclude("data:," + percent_encoded(inline_figure)))},
      {"fallback", layered_svg("", xinclude("blurred.svg", "", "<xi:fallback>" + blurred + "</xi:fallback>"))},
      {"style sheet around an inner style element",
       layered_svg("", "<style><style>x</style>rect { filter: blur(2px) }<style>y</style></style>" + kSquare + "/>")},
      {"word split by an element in a style sheet",
       layered_svg("", "<style>rect { fil<g>x</g>ter: blur(2px) }</style>" + kSquare + "/>")},
      {"XInclude of a word split by an element in a style sheet",
       layered_svg("", xinclude("data:," + percent_encoded(layered_svg(
                                               "", "<style>rect { fil<g>x</g>ter: blur(2px) }</style>" + kSquare + "/>"))))},
  };
  const auto inline_png = render_figure(inline_figure, "png", 4000, 4000, 72);
  const auto inline_pdf = render_figure(inline_figure, "pdf", 8000, 8000, std::nullopt);
  ASSERT_FALSE(inline_png.has_value());
  ASSERT_FALSE(inline_pdf.has_value());
  EXPECT_NE(inline_png.error().find("raster ceiling"), std::string::npos) << inline_png.error();
  for (const auto& [name, svg] : spellings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(render_figure(svg, "png", 4000, 4000, 72), inline_png);
    EXPECT_EQ(render_figure(svg, "pdf", 8000, 8000, std::nullopt), inline_pdf);
  }
}

// A chart of 800 x 500 user units (a viewBox) with a tooltip of 150 x 44 that casts a drop shadow
// (its filter region 140 % by 160 % of the box, two named results), put on the page by the root's
// width and height.
std::string tooltip_chart(const std::string& root, const std::string& around, const std::string& box,
                          const std::string& more = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800 500\"" + root +
         "><filter id=\"shadow\" x=\"-20%\" y=\"-20%\" width=\"140%\" height=\"160%\"><feGaussianBlur in=\"SourceAlpha\" "
         "stdDeviation=\"2\" result=\"blur\"/><feOffset in=\"blur\" dx=\"1\" dy=\"2\" result=\"moved\"/><feMerge>"
         "<feMergeNode in=\"moved\"/><feMergeNode in=\"SourceGraphic\"/></feMerge></filter>" + more + "<g " + around +
         "><rect width=\"150\" height=\"44\" rx=\"4\" fill=\"#ffffff\" " + box + "/></g></svg>";
}

// A filter's surfaces take its region's size where the markup declares where the region lies on the
// page (user-space units, or the bounding box of a shape under transforms the attributes give), and
// the page's otherwise; the element's layer and its copy are always the page's.
TEST(FigureRasterWorkTest, AFilterRegionIsSizedWhereTheMarkupDeclaresIt) {
  constexpr std::uint64_t kShadowSurfaces = kFilterWorkSurfaces - kFilterLayerSurfaces + 2;
  const std::string shadowed = "filter=\"url(#shadow)\"";
  struct Case {
    std::string name;
    std::string svg;
    std::uint32_t width, height;  // the page in pixels
    LayerWork work;
  };
  auto page_sized = [](std::uint64_t surfaces, std::uint32_t width, std::uint32_t height) {
    return LayerWork{surfaces, 0, 0, 0, surfaces * width * height};
  };
  auto in_region = [](std::uint64_t region_surfaces, std::uint32_t region_width, std::uint32_t region_height,
                      std::uint32_t width, std::uint32_t height, std::uint64_t page_surfaces = kFilterLayerSurfaces) {
    return LayerWork{page_surfaces, region_surfaces, region_width, region_height,
                     page_surfaces * width * height + region_surfaces * region_width * region_height};
  };
  // 6.25 pixels a unit: the 210 x 70.4 unit region is 1314 x 442 pixels, rounded out.
  const std::vector<Case> cases = {
      {"tooltip", tooltip_chart("", "transform=\"translate(480 120)\"", shadowed), 5000, 3125,
       in_region(kShadowSurfaces, 1314, 442, 5000, 3125)},
      // On a square page the viewBox is fitted whole, at the smaller scale, unless it covers the page.
      {"tooltip on a square page", tooltip_chart("", "", shadowed), 5000, 5000,
       in_region(kShadowSurfaces, 1314, 442, 5000, 5000)},
      {"tooltip on a square page it covers", tooltip_chart(" preserveAspectRatio=\"xMinYMin slice\"", "", shadowed),
       5000, 5000, in_region(kShadowSurfaces, 2101, 705, 5000, 5000)},
      {"tooltip scaled", tooltip_chart("", "transform=\"translate(480 120) scale(3)\"", shadowed), 5000, 3125,
       in_region(kShadowSurfaces, 3939, 1321, 5000, 3125)},
      {"tooltip turned", tooltip_chart("", "transform=\"rotate(90)\"", shadowed), 5000, 3125,
       in_region(kShadowSurfaces, 442, 1314, 5000, 3125)},
      {"tooltip widened by its style", tooltip_chart("", "", shadowed + " style=\"width: 300px\""), 5000, 3125,
       in_region(kShadowSurfaces, 2626, 442, 5000, 3125)},
      {"tooltip through a list of filters", tooltip_chart("", "", "style=\"filter: url(#shadow) blur(1px)\""), 5000,
       3125, in_region(kShadowSurfaces + 1, 1314, 442, 5000, 3125)},
      {"tooltip and a mask", tooltip_chart("", "mask=\"url(#m)\"", shadowed, "<mask id=\"m\"><rect width=\"800\" "
                                                                         "height=\"500\" fill=\"white\"/></mask>"),
       5000, 3125, in_region(kShadowSurfaces, 1314, 442, 5000, 3125, kFilterLayerSurfaces + kMaskWorkSurfaces + 1)},
      {"root sized without a viewBox",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"500\"><filter id=\"f\"><feGaussianBlur "
       "stdDeviation=\"1\"/></filter><circle cx=\"50\" cy=\"50\" r=\"10\" filter=\"url(#f)\"/></svg>",
       1600, 1000, in_region(kFilterWorkSurfaces - kFilterLayerSurfaces, 49, 49, 1600, 1000)},
      {"region in user space",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800 500\"><filter id=\"f\" filterUnits=\"userSpaceOnUse\" "
       "x=\"570\" y=\"60\" width=\"200\" height=\"50%\"><feGaussianBlur stdDeviation=\"1.5\"/></filter><g "
       "filter=\"url(#f)\"><text>legend</text></g></svg>",
       5000, 3125, in_region(kFilterWorkSurfaces - kFilterLayerSurfaces, 1251, 1564, 5000, 3125)},
      // Where the place cannot be read, the page.
      {"tooltip's group", tooltip_chart("", "filter=\"url(#shadow)\"", ""), 5000, 3125,
       page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"tooltip moved by its style", tooltip_chart("", "style=\"transform: scale(2)\"", shadowed), 5000, 3125,
       page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"style sheet that moves elements", tooltip_chart("", "", shadowed, "<style>g { transform: scale(9) }</style>"),
       5000, 3125, page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"style sheet that sizes elements", tooltip_chart("", "", shadowed, "<style>rect { width: 800px }</style>"),
       5000, 3125, page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"an element drawn again through use", tooltip_chart("", "id=\"tip\"", shadowed, "<use href=\"#tip\"/>"), 5000,
       3125, page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"tooltip in a nested svg", tooltip_chart("", "", shadowed).replace(tooltip_chart("", "", shadowed).find("<g "), 2,
                                                                          "<svg viewBox=\"0 0 10 10\"><g "),
       5000, 3125, page_sized(kFilterLayerSurfaces + kShadowSurfaces, 5000, 3125)},
      {"root in font-relative units",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50em\" height=\"30em\"><filter id=\"f\"><feGaussianBlur "
       "stdDeviation=\"1\"/></filter><circle cx=\"50\" cy=\"50\" r=\"10\" filter=\"url(#f)\"/></svg>",
       600, 360, page_sized(kFilterWorkSurfaces, 600, 360)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_work(read_figure_layers(c.svg), c.width, c.height), c.work);
  }
}

}  // namespace
}  // namespace palisor::exports

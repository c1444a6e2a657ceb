// The layers read from a figure's markup: every spelling through which librsvg reaches a filter is
// seen (the figure is drawn blurred exactly when the reader says it has filters), the figure's own
// text never counts, and markup that can bring in layers the reader cannot count is refused even
// when small, with a text that names it.
#include "export/figure_raster_work.hpp"

#include "core/base64.hpp"
#include "export/figure_export.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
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

const std::string kSquare = "<rect x=\"5\" y=\"5\" width=\"10\" height=\"10\" fill=\"#ff0000\"";
const std::string kBlurSheet = base64::encode(std::string("rect { filter: blur(2px) }"));
const std::string kBlurredDocument = base64::encode(layered_svg("", kSquare + " style=\"filter: blur(2px)\"/>"));

TEST(FigureRasterWorkTest, EverySpellingOfAFilterIsSeenAndWhatCannotBeCountedIsRefused) {
  struct Case {
    std::string name;
    std::string svg;
    FigureLayers layers;
    std::uint64_t surfaces;
  };
  const std::vector<Case> cases = {
      {"plain figure",
       layered_svg("", "<clipPath id=\"c\"><rect width=\"18\" height=\"18\"/></clipPath>" + kSquare +
                           " fill-opacity=\"0.9\" stroke-opacity=\"0.5\" clip-path=\"url(#c)\"/>"
                           "<image href=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\" "
                           "width=\"1\" height=\"1\"/>"
                           "<text x=\"1\" y=\"19\" font-size=\"2\">raw data: 5 sessions, result 3</text>"),
       {}, 0},
      // Words in the figure's text, in a comment and in a title are not markup.
      {"words in text",
       layered_svg("", "<title>Masked filter result=\"x\"</title><!-- filter mask @import <!ENTITY -->" + kSquare +
                           "/><text x=\"1\" y=\"19\" font-size=\"2\">Filtered: hand raising, J. Maskell, see @import "
                           "notes, &lt;!ENTITY x&gt;, data:image/svg+xml<tspan>filter: blur(2px)</tspan></text>"),
       {}, 0},
      // A reference the parser draws nothing for is not a filter.
      {"filter none", layered_svg("", kSquare + " filter=\"none\" mask=\" NONE\"/>"), {}, 0},
      {"filter element", layered_svg("", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter>" + kSquare +
                                             " filter=\"url(#f)\"/>"),
       {.filters = true}, kFilterWorkSurfaces},
      {"named results",
       layered_svg("", "<s:filter xmlns:s=\"http://www.w3.org/2000/svg\" id=\"f\"><s:feGaussianBlur stdDeviation=\"2\" "
                       "result=\"blur\"/><s:feOffset result = 'moved'/><s:feMerge><s:feMergeNode in=\"blur\"/>"
                       "<s:feMergeNode in=\"moved\"/></s:feMerge></s:filter>" + kSquare + " filter=\"url(#f)\"/>"),
       {.filters = true, .named_results = 2}, kFilterWorkSurfaces + 2},
      {"CSS function", layered_svg("", kSquare + " style=\"filter: blur(2px)\"/>"), {.filters = true},
       kFilterWorkSurfaces},
      {"style sheet", layered_svg("", "<style>rect { filter: blur(2px) }</style>" + kSquare + "/>"),
       {.filters = true}, kFilterWorkSurfaces},
      {"decimal reference", layered_svg("", kSquare + " style=\"&#102;ilter: blur(2px)\"/>"), {.filters = true},
       kFilterWorkSurfaces},
      {"hexadecimal reference", layered_svg("", kSquare + " style=\"&#x66;ilter: blur(2px)\"/>"), {.filters = true},
       kFilterWorkSurfaces},
      {"CSS escape", layered_svg("", "<style>rect { f\\69lter: blur(2px) }</style>" + kSquare + "/>"),
       {.filters = true}, kFilterWorkSurfaces},
      {"CSS escape ended by a space", layered_svg("", "<style>rect { \\000066 ilter: blur(2px) }</style>" + kSquare + "/>"),
       {.filters = true}, kFilterWorkSurfaces},
      {"reference to a CSS escape", layered_svg("", "<style>rect { &#92;66 ilter: blur(2px) }</style>" + kSquare + "/>"),
       {.filters = true}, kFilterWorkSurfaces},
      {"mask", layered_svg("", "<mask id=\"m\"><rect width=\"20\" height=\"20\" fill=\"white\" fill-opacity=\"0.5\"/>"
                               "</mask>" + kSquare + " mask=\"url(#m)\"/>"),
       {.masks = true, .mask_elements = 1}, kMaskWorkSurfaces + 1},
      {"entity", layered_svg("<!DOCTYPE svg [<!ENTITY r \"&#60;rect x='5' y='5' width='10' height='10'/&#62;\">]>", "&r;"),
       {.uncounted = UncountedLayers::Entities}, 0},
      // A DOCTYPE naming the public DTD declares nothing: the figure is read as any other.
      {"public DOCTYPE",
       layered_svg("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                   "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">",
                   kSquare + "/>"),
       {}, 0},
      {"linked style sheet",
       layered_svg("<?xml-stylesheet type=\"text/css\" href=\"data:text/css;base64," + kBlurSheet + "\"?>", kSquare + "/>"),
       {.uncounted = UncountedLayers::LinkedStyleSheet}, 0},
      {"imported style sheet",
       layered_svg("", "<style>@import url(data:text/css;base64," + kBlurSheet + ");</style>" + kSquare + "/>"),
       {.uncounted = UncountedLayers::ImportedStyleSheet}, 0},
      {"imported style sheet in a style attribute", layered_svg("", kSquare + " style=\"@IMPORT 'x.css'\"/>"),
       {.uncounted = UncountedLayers::ImportedStyleSheet}, 0},
      {"embedded document",
       layered_svg("", "<image width=\"20\" height=\"20\" xlink:href=\"data:image/svg+xml;base64," + kBlurredDocument +
                           "\"/>"),
       {.uncounted = UncountedLayers::EmbeddedDocument}, 0},
      {"embedded document without a type",
       layered_svg("", "<image width=\"20\" height=\"20\" href = ' data:;base64," + kBlurredDocument + "'/>"),
       {.uncounted = UncountedLayers::EmbeddedDocument}, 0},
      {"embedded document in CSS",
       layered_svg("", kSquare + " style=\"fill: url( 'data:image/svg+xml;base64," + kBlurredDocument + "')\"/>"),
       {.uncounted = UncountedLayers::EmbeddedDocument}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FigureLayers layers = read_figure_layers(c.svg);
    EXPECT_EQ(layers, c.layers);
    EXPECT_EQ(layer_surfaces(layers), c.surfaces);
    const auto png = render_figure(c.svg, "png", 20, 20, 72);
    if (c.layers.uncounted != UncountedLayers::None) {
      // Refused whatever the size, as PNG and as PDF, naming what brings the layers in.
      const std::string refusal = uncounted_layers_refusal(c.layers.uncounted).value_or("");
      ASSERT_FALSE(png.has_value());
      EXPECT_EQ(png.error(), refusal);
      const auto pdf = render_figure(c.svg, "pdf", 20, 20, std::nullopt);
      ASSERT_FALSE(pdf.has_value());
      EXPECT_EQ(pdf.error(), refusal);
      EXPECT_EQ(refusal.find("reduce"), std::string::npos) << refusal;
      continue;
    }
    ASSERT_TRUE(png.has_value()) << png.error();
    // librsvg draws a blur exactly where the reader saw a filter.
    if (c.layers.filters) {
      EXPECT_LT(green_beside_square(*png), 250);
    } else {
      EXPECT_EQ(green_beside_square(*png), 255);
    }
  }
}

}  // namespace
}  // namespace palisor::exports

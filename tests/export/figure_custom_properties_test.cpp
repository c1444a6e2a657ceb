// var() is written out only where a property's value is (a presentation attribute, the style
// attribute, a sheet): in any other attribute it is text, left as written for the selectors that
// read it, and counts nothing against the rewrite's bound.
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::exports {
namespace {

constexpr const char* kVarRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

std::size_t var_green_pixels(const testing::FigurePixels& p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) n += p.rgba[i + 1] > 100 && p.rgba[i] < 60 ? 1 : 0;
  return n;
}

TEST(FigureCustomPropertiesTest, VarInAnAttributeThatHoldsNoPropertyIsLeftAsWritten) {
  for (const char* attribute : {"class", "id", "data-k", "href"}) {
    SCOPED_TRACE(attribute);
    // The rule selects the square by the attribute as written; its fill's var() is written out, so
    // the element is rewritten.
    const std::string a = attribute;
    const std::string sheet = "<style>:root { --c: red } rect[" + a + "=\"var(--c)\"] { fill: green }</style>";
    const std::string figure =
        kVarRoot + sheet + "<rect x=\"10\" y=\"10\" width=\"60\" height=\"40\" " + a + "=\"var(--c)\" fill=\"var(--c)\"/></svg>";
    const auto drawn = read_figure_for_drawing(figure).drawn;
    ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
    EXPECT_NE(drawn->find(" " + a + "=\"var(--c)\""), std::string::npos) << *drawn;
    EXPECT_NE(drawn->find(" fill=\"red\""), std::string::npos) << *drawn;

    const auto png = render_figure(figure, "png", 120, 90, 144);
    ASSERT_TRUE(png.has_value()) << png.error();
    const testing::FigurePixels ours = testing::figure_pixels(*png);
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(
        kVarRoot + sheet + "<rect x=\"10\" y=\"10\" width=\"60\" height=\"40\" " + a + "=\"var(--c)\" fill=\"red\"/></svg>",
        240, 180);
    ASSERT_FALSE(theirs.rgba.empty());
    EXPECT_LE(testing::figure_difference(ours, theirs).largest, 2);
    EXPECT_GT(var_green_pixels(ours), 4000u);
  }
}

TEST(FigureCustomPropertiesTest, VarLeftAsWrittenCountsNothingAgainstTheBound) {
  // A 1 MiB value named 64 times in data-* attributes: written out it would take 64 MiB.
  std::string body = "<style>:root { --big: rgb(0, 128, 0" + std::string(std::size_t{1} << 20, ' ') +
                     "); --c: green }</style>";
  for (int i = 0; i < 64; ++i) body += "<rect width=\"4\" height=\"4\" data-v=\"var(--big)\" fill=\"var(--c)\"/>";
  const std::string figure = kVarRoot + body + "</svg>";
  const auto drawn = read_figure_for_drawing(figure, figure.size() + 1024).drawn;
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
  EXPECT_LE(drawn->size(), figure.size());
}

}  // namespace
}  // namespace palisor::exports

// A fold of a shape's opacity into its paint is only a way to draw it without a layer of its own:
// one that would carry the figure past the rewrite's bound is not made, and the shape keeps its
// layer, drawn as librsvg draws the figure as written.
#include "core/base64.hpp"
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::exports {
namespace {

constexpr const char* kFoldRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

// `circles` translucent circles, each fold of which adds 5 bytes, padded by a comment to `size`
// bytes in all.
std::string translucent_circles(std::size_t circles, std::size_t size) {
  std::string body;
  for (std::size_t i = 0; i < circles; ++i) {
    body += "<circle cx=\"" + std::to_string(10 + i % 100) + "\" cy=\"" + std::to_string(10 + i / 100 % 70) +
            "\" r=\"8\" fill=\"#36c\" opacity=\"0.5\"/>";
  }
  std::string figure = kFoldRoot + body;
  const std::size_t frame = figure.size() + std::string("<!---->").size() + std::string("</svg>").size();
  return figure + "<!--" + std::string(size > frame ? size - frame : 0, ' ') + "-->" + "</svg>";
}

std::size_t fold_occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(FigureOpacityFoldTest, AFoldThatWouldCarryTheFigurePastTheBoundIsNotMade) {
  // 63.98 MiB with 6,000 folds of 5 bytes: 30,000 bytes more than the figure, 20,972 bytes of room.
  const std::size_t size = kFigureMarkupLimit - 20972;
  const std::string figure = translucent_circles(6000, size);
  ASSERT_EQ(figure.size(), size);
  const auto drawn = read_figure_for_drawing(figure).drawn;
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
  EXPECT_LE(drawn->size(), kFigureMarkupLimit);
  // The folds that fit are made; the others' shapes keep their opacity.
  const std::size_t folded = fold_occurrences(*drawn, "fill-opacity=\"0.5\"");
  EXPECT_GT(folded, 4000u);
  EXPECT_EQ(folded + fold_occurrences(*drawn, " opacity=\"0.5\""), 6000u);
}

TEST(FigureOpacityFoldTest, AShapeWhoseFoldIsNotMadeIsDrawnAsWritten) {
  const std::string figure = translucent_circles(200, 0);
  const auto unbounded = read_figure_for_drawing(figure).drawn;
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().text;
  ASSERT_EQ(unbounded->size(), figure.size() + 200 * 5);
  for (std::size_t room : {std::size_t{0}, std::size_t{500}}) {
    SCOPED_TRACE(room);
    FigureRenderOptions options;
    options.markup_limit = figure.size() + room;
    const auto drawn = read_figure_for_drawing(figure, options.markup_limit).drawn;
    ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
    EXPECT_EQ(fold_occurrences(*drawn, "fill-opacity"), room / 5);
    const auto png = render_figure(figure, "png", 120, 90, 144, options);
    ASSERT_TRUE(png.has_value()) << png.error();
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(figure, 240, 180);
    ASSERT_FALSE(theirs.rgba.empty());
    // A fold rounds as the layer does not, by a step at most.
    EXPECT_LE(testing::figure_difference(testing::figure_pixels(*png), theirs).largest, 3);
  }
}

TEST(FigureOpacityFoldTest, TheFoldsOfAnEmbeddedDocumentAreGivenUpToo) {
  const std::string figure = std::string(kFoldRoot) + "<image width=\"120\" height=\"90\" href=\"data:image/svg+xml;base64," +
                             base64::encode(translucent_circles(200, 0)) + "\"/></svg>";
  FigureRenderOptions options;
  options.markup_limit = figure.size();
  const auto drawn = read_figure_for_drawing(figure, options.markup_limit).drawn;
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
  EXPECT_TRUE(*drawn == figure) << drawn->substr(0, 200);
  const auto png = render_figure(figure, "png", 120, 90, 144, options);
  ASSERT_TRUE(png.has_value()) << png.error();
  const testing::FigurePixels theirs = testing::rsvg_convert_pixels(figure, 240, 180);
  ASSERT_FALSE(theirs.rgba.empty());
  EXPECT_LE(testing::figure_difference(testing::figure_pixels(*png), theirs).largest, 2);
}

}  // namespace
}  // namespace palisor::exports

// The check of one figure export request before anything is drawn: the format, the PNG's dpi, its
// pixel size against the 100-megapixel raster ceiling (from the request alone, before the SVG is
// read) and the side libpng writes, the element limit, the root's size as a size, and no style
// sheet from outside the figure (export/figure_markup_check), read in the same pass as the rewrite
// the figure is drawn from (export/figure_rewrite). What the drawing then costs is bounded by the
// drawing child's own use (export/figure_child). Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::exports {

inline constexpr std::uint32_t kFigureDefaultDpi = 300;
inline constexpr std::uint32_t kFigureMaxDpi = 1200;
// The export formats: a PNG raster, a PDF document.
inline constexpr std::array<std::string_view, 2> kFigureFormats = {"png", "pdf"};
inline constexpr std::uint64_t kFigureRasterCeiling = 100'000'000;
// The most elements librsvg loads; a document with more fails its parse with the parser's text.
inline constexpr std::size_t kFigureElementLimit = 1'000'000;

// What a request that passed its checks asks to be drawn.
struct FigureDrawing {
  bool png = true;
  double width_pt = 0;
  double height_pt = 0;
  std::uint32_t width = 0;  // the PNG's canvas in pixels
  std::uint32_t height = 0;
  std::string markup;  // what the child draws: the figure as rewritten
};

// The drawing the request asks for, or the message text of the first check it fails, in the
// order the checks run, then the refusal of what cannot be drawn. `format` is "png" or "pdf"; `dpi`
// (PNG only) is 300 when absent; the rewritten markup is at most `markup_limit` bytes.
std::expected<FigureDrawing, std::string> check_figure_request(std::string_view svg, std::string_view format,
                                                               double width_pt, double height_pt,
                                                               std::optional<std::uint32_t> dpi,
                                                               std::size_t markup_limit);

}  // namespace palisor::exports

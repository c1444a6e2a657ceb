#include "export/figure_request_check.hpp"

#include "export/figure_rewrite.hpp"
#include "export/figure_renderer.hpp"

#include <fmt/format.h>

#include <cmath>

namespace palisor::exports {
namespace {

// The parse's refusal of a root whose width or height is negative or not a length, which librsvg
// would read as absent.
constexpr std::string_view kInvalidSize = "svg parse: SVG has an invalid size";

// Rounds to nearest (halves away from zero) and saturates to 0..4,294,967,295.
std::uint32_t pixel_count(float points, float scale) {
  const float value = std::round(points * scale);
  if (!(value > 0)) return 0;
  if (static_cast<double>(value) >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// Whether the text holds more start tags ('<' and a name's first character) than the parser
// loads elements: such a document would fill the child's memory before the parser's own count
// stopped it, so it is refused with the parser's text before a child is started.
bool exceeds_element_limit(std::string_view svg) {
  std::size_t tags = 0;
  for (std::size_t at = svg.find('<'); at != std::string_view::npos; at = svg.find('<', at + 1)) {
    const char next = at + 1 < svg.size() ? svg[at + 1] : '\0';
    const bool name = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == ':' ||
                      static_cast<unsigned char>(next) >= 0x80;
    if (name && ++tags > kFigureElementLimit) return true;
  }
  return false;
}

// The checks of the markup, the same for both formats, then its rewrite for drawing: the markup
// read once for both.
std::expected<std::string, std::string> checked_markup(std::string_view svg, std::size_t markup_limit) {
  FigureReading reading = read_figure_for_drawing(svg, markup_limit);
  if (auto refused = outside_style_sheet_refusal(reading.markup.outside)) return std::unexpected(std::move(*refused));
  if (reading.markup.size_unreadable) return std::unexpected(std::string(kInvalidSize));
  if (exceeds_element_limit(svg)) {
    return std::unexpected(std::string("svg parse: the maximum number of SVG elements has been reached"));
  }
  if (!reading.drawn) return std::unexpected(std::move(reading.drawn.error().text));
  return std::move(*reading.drawn);
}

}  // namespace

std::expected<FigureDrawing, std::string> check_figure_request(std::string_view svg, std::string_view format,
                                                               double width_pt, double height_pt,
                                                               std::optional<std::uint32_t> dpi,
                                                               std::size_t markup_limit) {
  if (format == kFigureFormats[1]) {
    auto markup = checked_markup(svg, markup_limit);
    if (!markup) return std::unexpected(std::move(markup.error()));
    return FigureDrawing{false, width_pt, height_pt, 0, 0, std::move(*markup)};
  }
  if (format != kFigureFormats[0]) return std::unexpected(fmt::format("unsupported export format: {}", format));
  const std::uint32_t resolution = dpi.value_or(kFigureDefaultDpi);
  if (resolution < 1 || resolution > kFigureMaxDpi) {
    return std::unexpected(fmt::format("dpi must be between 1 and {}, got {}", kFigureMaxDpi, resolution));
  }
  const float scale = static_cast<float>(resolution) / 72.0f;
  const std::uint32_t width = pixel_count(static_cast<float>(width_pt), scale);
  const std::uint32_t height = pixel_count(static_cast<float>(height_pt), scale);
  const std::uint64_t total = std::uint64_t{width} * height;
  if (total > kFigureRasterCeiling) {
    return std::unexpected(fmt::format(
        "requested PNG export is {}x{}px ({} px total), which exceeds the {}px raster ceiling; reduce dpi or figure size",
        width, height, total, kFigureRasterCeiling));
  }
  if (width > kFigurePngSideLimit || height > kFigurePngSideLimit) {
    return std::unexpected(fmt::format(
        "requested PNG export is {}x{}px, wider or taller than the {}px a side that PNG encoding accepts; nothing was "
        "written; reduce dpi or figure size",
        width, height, kFigurePngSideLimit));
  }
  auto markup = checked_markup(svg, markup_limit);
  if (!markup) return std::unexpected(std::move(markup.error()));
  return FigureDrawing{true, width_pt, height_pt, width, height, std::move(*markup)};
}

}  // namespace palisor::exports

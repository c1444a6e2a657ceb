// Figure export: the SVG text the page draws of a figure, turned into the bytes of a PNG image or
// of a one-page PDF of a given size in points. librsvg parses and draws the SVG (72 dpi, no base
// file, so no file or network reference is loaded) on cairo; libpng encodes the PNG; a cairo PDF
// surface of the declared size keeps text as text with embedded font subsets. Before anything is
// parsed, a request is refused whose raster work (the canvas, or the PDF page at the resolution its
// filters are drawn at, times the surfaces its filters and masks need) would pass the raster
// ceiling, or whose PNG would be wider or taller than libpng writes. Text can use only the three
// embedded TeX Gyre Heros faces: every call builds a private font configuration holding them and
// installs it as its worker thread's font map while it draws. Calls share nothing, so several may
// run at once on different threads.
#pragma once

#include "core/command.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

inline constexpr std::uint32_t kFigureDefaultDpi = 300;
inline constexpr std::uint32_t kFigureMaxDpi = 1200;
inline constexpr std::uint64_t kFigureRasterCeiling = 100'000'000;
// The resolution a PDF's rasterised content (filters, masks, cairo's fallbacks) is counted at:
// 1.5 times its size on the 72-dpi page.
inline constexpr std::uint32_t kFigurePdfRasterDpi = 108;
// The widest and tallest image libpng writes (its user limits, PNG_USER_WIDTH_MAX and
// PNG_USER_HEIGHT_MAX).
inline constexpr std::uint32_t kFigurePngSideLimit = 1'000'000;
inline constexpr double kFigureSizeTolerance = 0.01;
// cairo's image surfaces are at most this many pixels a side; larger canvases are drawn in tiles.
inline constexpr std::uint32_t kFigureTileSide = 32767;

// The private font configuration of one call: the embedded faces and nothing else.
class FigureFonts;

// A parsed figure: its declared size in user units (one unit is one point) and the font
// configuration it draws its text with.
class FigureSvg {
 public:
  struct Impl;
  explicit FigureSvg(std::unique_ptr<Impl> impl);
  FigureSvg(FigureSvg&&) noexcept;
  FigureSvg& operator=(FigureSvg&&) noexcept;
  ~FigureSvg();

  float width() const;
  float height() const;
  const std::shared_ptr<FigureFonts>& fonts() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses `svg` with a fresh private font configuration and checks its declared size against the
// request (0.01 pt per side): the document, or "svg parse: …" / "figure size mismatch: …".
std::expected<FigureSvg, std::string> parse_figure_svg(std::string_view svg, double width_pt, double height_pt);

// How a render is carried out; tests lower the tile side to draw small canvases in tiles.
struct FigureRenderOptions {
  std::uint32_t tile_side = kFigureTileSide;
};

// The checks and the render of one request: the PNG or PDF file's bytes, or the one message text.
// `format` is "png" or "pdf"; `dpi` (PNG only) is 300 when absent.
std::expected<std::vector<std::uint8_t>, std::string> render_figure(std::string_view svg, std::string_view format,
                                                                    double width_pt, double height_pt,
                                                                    std::optional<std::uint32_t> dpi,
                                                                    const FigureRenderOptions& options = {});

// The bytes as a JSON array of their decimal values ("[137,80,…]"), written as text.
command::WrittenJson figure_bytes_json(std::span<const std::uint8_t> bytes);

// export_figure for the program's command table.
std::vector<command::CommandSpec> figure_export_commands();

}  // namespace palisor::exports

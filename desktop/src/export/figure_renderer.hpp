// The entry of the figure export module ("palisor-figure-export.so", export/figure_renderer.cpp),
// shared by the module and by the figure drawing program (desktop/figure_render.cpp), which loads
// it in a child of the program for each export. The module parses the SVG (librsvg at 72 dpi, no
// base file), checks its declared size against the request and draws it: a PNG on a white
// canvas, in tiles above `tile_side` pixels a side, or a one-page PDF of the declared size. Text
// can use only the faces whose files the job names. Any thread; calls share nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// The resolution a PDF's rasterised content (filters, masks, cairo's fallbacks) is drawn at:
// 1.5 times its size on the 72-dpi page.
inline constexpr std::uint32_t kFigurePdfRasterDpi = 108;
// The widest and tallest image libpng writes (its user limits, PNG_USER_WIDTH_MAX and
// PNG_USER_HEIGHT_MAX).
inline constexpr std::uint32_t kFigurePngSideLimit = 1'000'000;
// cairo's image surfaces are at most this many pixels a side; larger canvases are drawn in tiles.
inline constexpr std::uint32_t kFigureTileSide = 32767;
// How far the SVG's declared size may lie from the request's, in points a side.
inline constexpr double kFigureSizeTolerance = 0.01;

inline constexpr std::string_view kFigureRendererModuleName = "palisor-figure-export.so";
inline constexpr const char* kFigureRendererEntrySymbol = "palisor_figure_renderer_entry";
inline constexpr const char* kFigureRendererModuleBuild = "palisor-figure-export 3, " __VERSION__;

// One figure to draw: its SVG, the size the request declares and the font files of its text.
struct FigureRenderJob {
  std::string_view svg;
  double width_pt = 0;
  double height_pt = 0;
  std::span<const std::string> font_files;
};

// Why a render gave no file: its one message text, or memory that could not be had (an
// allocation of librsvg, cairo, libpng or the canvas failed), which the caller words itself.
struct FigureRenderFailure {
  bool out_of_memory = false;
  std::string text;  // when not out of memory
};

using FigureRenderResult = std::expected<std::vector<std::uint8_t>, FigureRenderFailure>;

struct FigureRendererEntry {
  const char* build;  // kFigureRendererModuleBuild as the module was built
  // Reads what every drawing reads the same, before there is one to draw: fontconfig's default
  // configuration, whose rules cairo applies to every face (the faces themselves are each call's).
  void (*prepare)();
  // The PNG file's bytes of a width x height canvas, or why not.
  FigureRenderResult (*render_png)(const FigureRenderJob& job, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t tile_side);
  // The PDF file's bytes, or why not.
  FigureRenderResult (*render_pdf)(const FigureRenderJob& job);
};

}  // namespace palisor::exports

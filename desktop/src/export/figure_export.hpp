// Figure export: the SVG text the page draws of a figure, turned into the bytes of a PNG image or
// of a one-page PDF of a given size in points. The request is checked first
// (export/figure_request_check: the format, the dpi, the raster ceiling before anything is parsed,
// the side libpng writes, the root's size, the element limit, no style sheet from outside the
// figure). The drawing is the figure export module's ("palisor-figure-export.so",
// export/figure_renderer), loaded on the first export: librsvg parses and draws the SVG (72 dpi,
// no base file, so nothing but the figure's own data: URLs is loaded) on cairo; libpng encodes the
// PNG; a cairo PDF surface of the declared size keeps text as text with embedded font subsets. The
// module is loaded and the figure drawn by a child of the program, the figure drawing program
// (export/figure_child), bounded by its own resident memory, sampled while it draws, and its
// processor and wall time; a child that passes a bound or crashes refuses the export with a text
// that says nothing was written. Text can use only the three embedded TeX Gyre Heros faces: every
// call builds a private font configuration holding them. Without the module or the drawing program
// every export fails with "svg parse: " and why. render_figure calls share nothing but the drawing
// child kept ready, which one of them takes, and may run at once on any threads, each blocking its
// thread while its child draws; the command export_figure draws one figure at a time in the order
// the calls were read, each waiting its turn in the core's turn queue (core/turn_queue) and drawn
// on the blocking pool, answering each when it is done; the program's stop refuses the exports
// still waiting.
#pragma once

#include "core/command.hpp"
#include "export/figure_child.hpp"
#include "export/figure_renderer.hpp"
#include "export/figure_request_check.hpp"
#include "export/figure_rewrite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// How a render is carried out; tests lower the tile side to draw small canvases in tiles and the
// child's limits, and measurements read what the child used.
struct FigureRenderOptions {
  std::uint32_t tile_side = kFigureTileSide;
  FigureChildLimits child = {};
  FigureChildUsage* usage = nullptr;  // when set, receives what the drawing child used
  std::size_t markup_limit = kFigureMarkupLimit;  // the most bytes of the rewritten figure
};

// The answer of an export that ran out of memory in the program itself (reading the figure,
// rewriting it, taking the child's answer or writing the reply; the drawing child's own running out
// is refused in its own words).
inline constexpr std::string_view kFigureOutOfMemoryText =
    "the program ran out of memory while it exported the figure; nothing was written; reduce dpi or figure size";

// The checks and the render of one request: the PNG or PDF file's bytes, or the one message text.
// `format` is "png" or "pdf"; `dpi` (PNG only) is 300 when absent.
std::expected<std::vector<std::uint8_t>, std::string> render_figure(std::string_view svg, std::string_view format,
                                                                    double width_pt, double height_pt,
                                                                    std::optional<std::uint32_t> dpi,
                                                                    const FigureRenderOptions& options = {});

// The bytes as a JSON array of their decimal values ("[137,80,…]"), written as text.
command::WrittenJson figure_bytes_json(std::span<const std::uint8_t> bytes);

// The paths of the three embedded faces as this process holds them (sealed in-memory files made
// once, whose descriptors each drawing child gets), in their loading order; or why they cannot be
// had. For drawing a figure with the module in this process, as measurements and tests compare.
std::expected<std::vector<std::string>, std::string> figure_face_paths();

// At most this many exports wait behind the one being drawn.
inline constexpr std::size_t kFigureExportsWaiting = 32;

// How the command draws; tests point it at another drawing program and lower the waiting limit.
struct FigureExportSetup {
  FigureRenderOptions render = {};
  std::size_t waiting_limit = kFigureExportsWaiting;
};

// The refusal of an export that finds the waiting list full.
std::string figure_exports_waiting_text(std::size_t waiting_limit);

// export_figure for the program's command table: a deferred command started on the thread that
// received the call, whose drawing takes its place in one turn queue there, in the order the calls
// were read; the runtime's stop answers the waiting ones "command export_figure was not run: the
// program is stopping".
std::vector<command::CommandSpec> figure_export_commands(FigureExportSetup setup = {});

}  // namespace palisor::exports

// What the program and its figure drawing program ("palisor-figure-render",
// desktop/figure_render.cpp) agree on: the program starts it beside itself with the one argument
// below, the three faces as descriptors 3, 4 and 5 and the writing end of a pipe as descriptor 6,
// possibly before it has a figure for it: it readies itself, says so by writing one byte on
// descriptor 6, then reads. Its standard input then takes one line of the request and the
// figure's SVG; it answers on its standard output and says by its exit status what it wrote
// there. Constants only; shared by both programs.
#pragma once

#include <string_view>

namespace palisor::exports {

inline constexpr std::string_view kFigureRenderProgramName = "palisor-figure-render";
// The one argument: the drawing program refuses a program of another build.
inline constexpr const char* kFigureRenderProtocol = "palisor-figure-render 3, " __VERSION__;
// The request's line on standard input, its words separated by one space and ended by a line feed:
// "png" or "pdf", the requested width and height in points, and for a PNG the canvas's width and
// height in pixels and the tile side ("png 842 595 3508 2479 32767"). The SVG follows to the end.
inline constexpr int kFigureRenderFirstFontDescriptor = 3;
inline constexpr int kFigureRenderFontCount = 3;
// Where it says it is ready for its figure (its module loaded, fontconfig read).
inline constexpr int kFigureRenderReadyDescriptor = kFigureRenderFirstFontDescriptor + kFigureRenderFontCount;

// Exit statuses of the drawing program.
inline constexpr int kFigureRenderDone = 0;             // standard output holds the whole file
inline constexpr int kFigureRenderRefused = 10;         // standard output holds the one message text
inline constexpr int kFigureRenderOutOfMemory = 11;     // an allocation found no memory: its address space ran out
inline constexpr int kFigureRenderImageNotDrawn = 12;   // an embedded image could not be loaded
// A filter primitive returned an error that fails the drawing: standard output holds its line
// (export/figure_renderer_log: logged_primitive_line).
inline constexpr int kFigureRenderPrimitiveFailed = 13;
// Drawn, with filter primitives in error drawn as librsvg draws them: standard output holds the
// whole file, then lines of those primitives (logged_primitive_line), then the line "notes
// {lines} {untold} {bytes}": how many lines, how many more such primitives' lines librsvg wrote,
// and the bytes of the lines.
inline constexpr int kFigureRenderDrawnWithNotes = 14;
inline constexpr std::string_view kFigureRenderNotesWord = "notes";

}  // namespace palisor::exports

// What the program and its figure drawing program ("palisor-figure-render",
// desktop/figure_render.cpp) agree on: the program starts it beside itself with the one argument
// below and the three faces as descriptors 3, 4 and 5, possibly before it has a figure for it (the
// program readies itself, then reads); its standard input then takes one line of the request and
// the figure's SVG; it answers on its standard output and says by its exit status what it wrote
// there. Constants only; shared by both programs.
#pragma once

#include <string_view>

namespace palisor::exports {

inline constexpr std::string_view kFigureRenderProgramName = "palisor-figure-render";
// The one argument: the drawing program refuses a program of another build.
inline constexpr const char* kFigureRenderProtocol = "palisor-figure-render 2, " __VERSION__;
// The request's line on standard input, its words separated by one space and ended by a line feed:
// "png" or "pdf", the requested width and height in points, and for a PNG the canvas's width and
// height in pixels and the tile side ("png 842 595 3508 2479 32767"). The SVG follows to the end.
inline constexpr int kFigureRenderFirstFontDescriptor = 3;
inline constexpr int kFigureRenderFontCount = 3;

// Exit statuses of the drawing program.
inline constexpr int kFigureRenderDone = 0;             // standard output holds the whole file
inline constexpr int kFigureRenderRefused = 10;         // standard output holds the one message text
inline constexpr int kFigureRenderOutOfMemory = 11;     // an allocation found no memory: its address space ran out
inline constexpr int kFigureRenderImageNotDrawn = 12;   // an embedded image could not be loaded
// A filter primitive returned an error: standard output holds librsvg's log line of it from after
// "(filter primitive ": "feImage returned an error: Rendering error: …)".
inline constexpr int kFigureRenderPrimitiveFailed = 13;

}  // namespace palisor::exports

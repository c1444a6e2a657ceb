// What the program and its figure drawing program ("palisor-figure-render",
// desktop/figure_render.cpp) agree on: the program starts it beside itself for each export with the
// arguments below, the figure's SVG on its standard input and the three faces as descriptors 3, 4
// and 5; it answers on its standard output and says by its exit status what it wrote there.
// Constants only; shared by both programs.
#pragma once

#include <string_view>

namespace palisor::exports {

inline constexpr std::string_view kFigureRenderProgramName = "palisor-figure-render";
// The first argument: the drawing program refuses a program of another build.
inline constexpr const char* kFigureRenderProtocol = "palisor-figure-render 1, " __VERSION__;
// Then "png" or "pdf", the requested width and height in points, and for a PNG the canvas's
// width and height in pixels and the tile side.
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

// The raster work of a figure, read from its SVG text before it is parsed or drawn: how many
// page-sized image surfaces librsvg may draw it on. Filters and masks are drawn on image surfaces
// of their region, at most the page, in PNG and PDF alike; a PNG's canvas is one surface more.
// The count errs high: the words that name filters and masks are searched for in the text with
// its character references and CSS escapes decoded, and a text that could bring in what cannot
// be counted there (entity declarations, linked or imported style sheets, embedded documents
// other than raster images) counts as the largest document the parser loads. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace palisor::exports {

// The surfaces a filter holds at once besides its named results, which it keeps to its end: the
// source graphic and its alpha, the region's working copies and the result composed back (a
// Gaussian blur and a chain of ten unnamed primitives each measured under eight page-sized
// surfaces).
inline constexpr std::uint64_t kFilterWorkSurfaces = 9;
// The surfaces a mask holds besides one per mask element: the masked content, the mask's
// content and its luminance.
inline constexpr std::uint64_t kMaskWorkSurfaces = 3;
// A text whose layers cannot be counted may hold as many as the parser loads elements.
inline constexpr std::uint64_t kUncountedLayerSurfaces = 1'000'000;

// What the text says of the figure's layers.
struct FigureLayers {
  bool filters = false;             // "filter" appears: a filter property, element or function
  std::uint64_t named_results = 0;  // "result=" attributes: primitives whose output is kept
  bool masks = false;               // "mask" appears: a mask property or element
  std::uint64_t mask_elements = 0;  // <mask> elements
  bool uncounted = false;           // the text can bring in layers the search cannot see

  bool operator==(const FigureLayers&) const = default;
};

// The layers of the SVG text, in one pass over a decoded copy of it.
FigureLayers read_figure_layers(std::string_view svg);

// The page-sized surfaces the layers need besides a canvas: 0 for a figure without filters or
// masks.
std::uint64_t layer_surfaces(const FigureLayers& layers);

}  // namespace palisor::exports

// The raster work of a figure, read from its SVG markup before it is parsed or drawn: the image
// surfaces librsvg may draw its filters and masks on. An element drawn through a filter is drawn on
// a layer of the page's size and copied; the filter's other surfaces are of its region where the
// markup says where that region lies on the page (user-space units, or the bounding box a shape's
// own geometry gives, under the transforms of its attributes), and of the page otherwise; a mask's
// surfaces are the page's; a PNG's canvas is one surface more. Only declarations count: a filter
// or mask presentation attribute, style attribute or style-sheet declaration whose value is not
// "none", and the filter and mask elements they refer to; selectors, class names, ids and words
// count nothing. The markup is read with libxml2's streaming reader (no network, no DTD loaded, no
// entity substituted): only element names, attributes and the CSS of style elements and style
// attributes count, never the figure's text; a style element's CSS is its own text alone, as
// librsvg builds its sheet, whatever elements stand inside it. Every attribute is read as CSS
// (escapes decoded, after the character references the XML reader decodes) before a data:
// reference in it is judged, as librsvg reads presentation attributes. A document the figure
// includes through XInclude (xi:include of a data: URL, the only reference librsvg loads without a
// base file) is read the same way and counted as if it stood in the figure, within the bounds
// below, its places on the page unknown. References are read as librsvg's URL parser reads them.
// What could bring in layers the reading cannot see (entities, linked or imported style sheets,
// embedded documents other than raster images, an include that cannot be read or passes those
// bounds) is named so that the export is refused. The reading is linear in the markup's length.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::exports {

// The surfaces a filter holds at once besides its named results, which it keeps to its end: the
// layer the filtered element is drawn on and its copy, both of the page's size whatever the
// region (librsvg draws the element on a surface of the whole page), and the source graphic's
// alpha, the region's working copies and the result composed back, in which librsvg touches only
// the filter region (a Gaussian blur and a chain of ten unnamed primitives each measured under
// eight page-sized surfaces when the region is the page).
inline constexpr std::uint64_t kFilterWorkSurfaces = 9;
inline constexpr std::uint64_t kFilterLayerSurfaces = 2;
// The surfaces a mask holds besides one per mask element: the masked content, the mask's
// content and its luminance.
inline constexpr std::uint64_t kMaskWorkSurfaces = 3;

// What brings in layers that cannot be counted before drawing.
enum class UncountedLayers {
  None,
  Entities,            // a DOCTYPE declaring entities (or anything else), or an entity reference
  LinkedStyleSheet,    // an xml-stylesheet processing instruction
  ImportedStyleSheet,  // "@import" in a style element or a style attribute
  EmbeddedDocument,    // a data: reference that is not a PNG, JPEG, GIF, WebP or BMP image, has a
                       // fragment, or stands in a url()
  IncludedDocument,    // an xi:include whose data: URL cannot be read, nested too deep, or too long
};

// How deep XIncludes may nest (an include in a document that was included counts one more), and
// how many times the figure's own length the documents it includes may have together: reading
// them stays linear in the figure's length, and a chain of Base64 documents, each shorter by a
// quarter than the one it stands in, never passes the length.
inline constexpr int kFigureIncludeDepthLimit = 8;
inline constexpr std::size_t kFigureIncludedLengthFactor = 4;

// One element drawn through a filter, or a style sheet's filter declaration: the surfaces of its
// region's size and that region as it lies on the page.
struct FilterUse {
  std::uint64_t region_surfaces = 0;  // 0: the reference names no filter, only the layer is drawn
  // The region's width and height in the figure's own user units (the root's viewBox, or its
  // declared size), when the region can be read; none: the page.
  std::optional<std::pair<double, double>> extent;

  bool operator==(const FilterUse&) const = default;
};

// The user space the page shows: the root's viewBox, fitted into the page as its
// preserveAspectRatio says, or its declared size, stretched over the page.
struct FigureUserSpace {
  enum class Fit { Whole, Covered, Stretched };  // "meet" (the default), "slice", "none"
  double width = 0;
  double height = 0;
  Fit fit = Fit::Stretched;

  bool operator==(const FigureUserSpace&) const = default;
};

// What the markup says of the figure's layers: only declarations count (presentation attributes,
// style attributes and the declarations of style sheets whose value is not "none"), never
// selectors, class names, ids or words.
struct FigureLayers {
  std::vector<FilterUse> filters;   // one per filter declaration
  std::uint64_t mask_elements = 0;  // <mask> elements that a mask declaration refers to
  std::optional<FigureUserSpace> user_space;  // none: the root's size cannot be read
  bool size_unreadable = false;  // the root's width or height is negative or not a length
  UncountedLayers uncounted = UncountedLayers::None;  // the first such thing found

  bool operator==(const FigureLayers&) const = default;
};

// The surfaces the layers need besides a canvas of width x height pixels, at most (the filters
// run one after another: the largest of them; a mask's surfaces are the page's).
struct LayerWork {
  std::uint64_t page_surfaces = 0;    // surfaces of the page's size
  std::uint64_t region_surfaces = 0;  // surfaces of one filter region's size
  std::uint32_t region_width = 0;     // that region in pixels
  std::uint32_t region_height = 0;
  std::uint64_t pixels = 0;  // all of them together, saturated

  bool operator==(const LayerWork&) const = default;
};

// The layers of the SVG markup and of what it includes, in one streaming pass over each. Markup
// the reader cannot read further is counted up to that point: librsvg, reading with the same
// library, fails its parse there too.
FigureLayers read_figure_layers(std::string_view svg);

// The work of the layers on a page of width x height pixels: nothing for a figure without filters
// or masks.
LayerWork layer_work(const FigureLayers& layers, std::uint32_t width, std::uint32_t height);

// The refusal of a figure whose layers cannot be counted, naming what brings them in; none for
// UncountedLayers::None.
std::optional<std::string> uncounted_layers_refusal(UncountedLayers uncounted);

}  // namespace palisor::exports

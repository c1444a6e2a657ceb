// The raster work of a figure, read from its SVG markup before it is parsed or drawn: how many
// page-sized image surfaces librsvg may draw it on. Filters and masks are drawn on image surfaces
// of their region, at most the page, in PNG and PDF alike; a PNG's canvas is one surface more.
// The markup is read with libxml2's streaming reader (no network, no DTD loaded, no entity
// substituted): only element names, attributes and the CSS of style elements and style
// attributes count, never the figure's text; a style element's CSS is its own text alone, as
// librsvg builds its sheet, whatever elements stand inside it. A document the figure includes
// through XInclude (xi:include of a data: URL, the only reference librsvg loads without a base
// file) is read the same way and counted as if it stood in the figure, within the bounds below.
// References are read as librsvg's URL parser reads them. What could bring in layers the reading
// cannot see (entities, linked or imported style sheets, embedded documents other than raster
// images, an include that cannot be read or passes those bounds) is named so that the export is
// refused. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// What the markup says of the figure's layers.
struct FigureLayers {
  bool filters = false;             // a filter element, a filter attribute, or "filter" in its CSS
  std::uint64_t named_results = 0;  // result attributes: primitives whose output is kept
  bool masks = false;               // a mask element, a mask attribute, or "mask" in its CSS
  std::uint64_t mask_elements = 0;  // <mask> elements
  UncountedLayers uncounted = UncountedLayers::None;  // the first such thing found

  bool operator==(const FigureLayers&) const = default;
};

// The layers of the SVG markup and of what it includes, in one streaming pass over each. Markup
// the reader cannot read further is counted up to that point: librsvg, reading with the same
// library, fails its parse there too.
FigureLayers read_figure_layers(std::string_view svg);

// The page-sized surfaces the layers need besides a canvas: 0 for a figure without filters or
// masks.
std::uint64_t layer_surfaces(const FigureLayers& layers);

// The refusal of a figure whose layers cannot be counted, naming what brings them in; none for
// UncountedLayers::None.
std::optional<std::string> uncounted_layers_refusal(UncountedLayers uncounted);

}  // namespace palisor::exports

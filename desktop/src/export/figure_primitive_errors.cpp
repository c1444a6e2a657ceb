#include "export/figure_primitive_errors.hpp"

#include <algorithm>
#include <array>

namespace palisor::exports {
namespace {

// One of librsvg's texts: the whole text, or its start where the rest is a status or a detail.
struct ErrorText {
  std::string_view text;
  bool whole;
  PrimitiveErrorVerdict verdict;
};

using enum PrimitiveErrorVerdict;

// librsvg 2.54.7's texts of the errors a filter primitive returns (src/filters/error.rs, the
// Display of FilterError and FilterResolveError, with RenderingError's of src/error.rs inside
// "Rendering error: "). A text found nowhere here is Unknown.
constexpr std::array kErrorTexts = {
    // FilterError::InvalidInput: an `in` naming no earlier result, an feImage with nothing to draw
    // (no reference, a reference that loops or names nothing, a file it may not load).
    ErrorText{"invalid value of the `in` attribute", true, Drawn},
    // FilterError::InvalidParameter of feConvolveMatrix: a target outside its order.
    ErrorText{"invalid parameter value: targetX must be less than orderX", true, Drawn},
    ErrorText{"invalid parameter value: targetY must be less than orderY", true, Drawn},
    // FilterError::LightingInputTooSmall: what the lighting reads lies within less than two pixels
    // of the surface (an element outside the canvas or outside a tile, or thinner than two
    // pixels); its result is empty, as WebKit draws it.
    ErrorText{"lighting filter input surface is too small (less than 2×2 pixels)", true, Drawn},
    // FilterResolveError, named with the primitive's id: a lighting primitive without its one
    // light source, an feComponentTransfer or feMerge whose child is in error. The element is
    // drawn unfiltered.
    ErrorText{"invalid light source count", true, Drawn},
    ErrorText{"child node was in error", true, Drawn},
    // A primitive whose own attribute librsvg cannot read is left out (not an error it returns:
    // this program's words for librsvg's "ignoring filter primitive … because it is in error").
    ErrorText{kPrimitiveInError, true, Drawn},
    // A surface of the drawing's size that cairo could not make (InvalidSize) or had no memory for
    // (NoMemory), as each kind names cairo's status: FilterError::BadInputSurfaceStatus and
    // FilterError::CairoError by its description, FilterError::Rendering of the drawing an
    // feImage or a paint input makes (RenderingError::Rendering) by its name. Any other status
    // is Unknown.
    ErrorText{"invalid status of the input surface: Invalid Size", true, RefusedForSize},
    ErrorText{"invalid status of the input surface: No Memory", true, RefusedForSize},
    ErrorText{"Cairo error: Invalid Size", true, RefusedForSize},
    ErrorText{"Cairo error: No Memory", true, RefusedForSize},
    ErrorText{"Rendering error: rendering error: InvalidSize", true, RefusedForSize},
    ErrorText{"Rendering error: rendering error: NoMemory", true, RefusedForSize},
    // RenderingError::OutOfMemory, followed by what could not be had.
    ErrorText{"Rendering error: out of memory: ", false, RefusedForSize},
    // RenderingError::LimitExceeded: more references than librsvg resolves in one drawing.
    ErrorText{"Rendering error: exceeded more than 500000 referenced elements", true, RefusedForLimit},
};

// The errors named with the primitive's id (FilterResolveError's, found before drawing).
constexpr std::array<std::string_view, 2> kNamedWithId = {"invalid light source count", "child node was in error"};

// The filter primitives librsvg 2.54.7 draws, by the names its log gives them (PrimitiveParams::name).
constexpr std::array<std::string_view, 16> kPrimitives = {
    "feBlend",         "feColorMatrix", "feComponentTransfer", "feComposite",         "feConvolveMatrix",
    "feDiffuseLighting", "feDisplacementMap", "feFlood",       "feGaussianBlur",      "feImage",
    "feMerge",         "feMorphology",  "feOffset",            "feSpecularLighting",  "feTile",
    "feTurbulence"};

}  // namespace

PrimitiveErrorVerdict judge_primitive_error(std::string_view text) {
  for (const ErrorText& known : kErrorTexts) {
    if (known.whole ? text == known.text : text.starts_with(known.text)) return known.verdict;
  }
  return Unknown;
}

std::span<const std::string_view> primitive_errors_named_with_id() { return kNamedWithId; }

bool is_librsvg_filter_primitive(std::string_view element) {
  return std::find(kPrimitives.begin(), kPrimitives.end(), element) != kPrimitives.end();
}

}  // namespace palisor::exports

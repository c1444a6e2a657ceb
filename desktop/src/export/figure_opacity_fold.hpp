// `opacity` on a single shape that paints only its fill or only its stroke (no markers, filter,
// mask, clip path or blend mode) multiplied into its `fill-opacity` or `stroke-opacity`, so that
// librsvg draws the shape with no layer of its own (a page-sized surface a point). The reading is
// sure of what it folds or folds nothing: a value it cannot read, a var() whose value is not yet
// written out, an entity reference, is left. Whether the whole figure allows the fold (no style
// sheet that sets paint, no <use> that may reach the shape, room for it within the rewrite's
// bound) is the rewrite's to say. Pure functions, safe from any thread.
#pragma once

#include "export/figure_css_reading.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::exports {

// An attribute without a namespace: its local name and its value.
struct PlainAttribute {
  std::string_view name;
  std::string_view value;
};

// The properties that decide whether a shape's opacity can be folded into its paint.
enum class FoldProperty : std::uint8_t {
  Opacity,
  Fill,
  Stroke,
  FillOpacity,
  StrokeOpacity,
  MarkerStart,
  MarkerMid,
  MarkerEnd,
  Marker,
  Filter,
  Mask,
  ClipPath,
  MixBlendMode,
  Isolation,
  Count
};

// What an element inherits from its ancestors, as far as the reading is sure of it.
struct InheritedPaint {
  bool fill = true;  // the fill paints (black by default)
  bool stroke = false;
  double fill_opacity = 1;
  double stroke_opacity = 1;
  bool markers = false;
  bool unsure = false;    // an inherited property could not be read
  bool id_scope = false;  // the element or an ancestor has an id, which a <use> may refer to
};

// An element's own values of those properties: presentation attributes, then its style attribute's
// declarations over them.
struct OwnPaint {
  std::array<std::optional<std::string_view>, static_cast<std::size_t>(FoldProperty::Count)> values{};
  std::optional<std::vector<CssDeclaration>> style;  // the style attribute's declarations, when read
  bool unsure = false;  // a value or the style attribute could not be read
  bool has_id = false;

  std::optional<std::string_view> value(FoldProperty property) const {
    return values[static_cast<std::size_t>(property)];
  }
};

// Reads an element's own values from its attributes without a namespace. The views point into the
// attributes' values.
OwnPaint read_own_paint(std::span<const PlainAttribute> attributes);

// What the element's children inherit from it.
InheritedPaint inherited_by_children(const InheritedPaint& parent, const OwnPaint& own);

// The fold of a shape's opacity: the property that takes it, its value, and the style attribute
// without the declarations the fold replaces (none when the element has no style attribute; empty
// when nothing is left of it).
struct OpacityFold {
  std::string_view target;  // "fill-opacity" or "stroke-opacity"
  std::string value;
  std::optional<std::string> style;
};

// The fold of a shape (a line when `line`, which has no area to fill), or none when it cannot be
// made for sure.
std::optional<OpacityFold> opacity_fold(const InheritedPaint& parent, const OwnPaint& own, bool line);

// Whether an element of this local name is a shape a fold may reach: rect, circle, ellipse,
// polyline, polygon, path, or line.
bool is_fold_shape(std::string_view local);

}  // namespace palisor::exports

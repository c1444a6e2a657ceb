/*
 * Folds a shape's opacity into the opacity of the one paint it uses. read_own_paint gathers an
 * element's values, inherited_by_children lays them over the state that came from its parent, and
 * opacity_fold decides from both whether a fold is possible and what it writes. The inherited
 * state has to be carried down from the root, one element at a time, for the decision to hold.
 * Doubt travels the same way: once a value cannot be read, the unsure flag stays set for the
 * element and its descendants, and none of them is folded.
 */
#include "export/figure_opacity_fold.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::exports {
namespace {

using Property = FoldProperty;

// Indexed by the enum's value, so the names must stay in the order of FoldProperty; a name out of
// place would file values under the wrong property.
constexpr std::array<std::string_view, static_cast<std::size_t>(Property::Count)> kFoldPropertyNames = {
    "opacity",    "fill",       "stroke", "fill-opacity", "stroke-opacity", "marker-start",   "marker-mid",
    "marker-end", "marker",     "filter", "mask",         "clip-path",      "mix-blend-mode", "isolation"};

// librsvg reads these only from CSS, never as presentation attributes.
bool fold_css_only(Property property) {
  return property == Property::Marker || property == Property::MixBlendMode || property == Property::Isolation;
}

std::optional<Property> fold_property_named(std::string_view name) {
  for (std::size_t i = 0; i < kFoldPropertyNames.size(); ++i) {
    if (kFoldPropertyNames[i] == name) return static_cast<Property>(i);
  }
  return std::nullopt;
}

std::string_view fold_name_of(Property property) { return kFoldPropertyNames[static_cast<std::size_t>(property)]; }

// A value the reading can take as written: no entity reference, no var() left in it.
bool fold_readable(std::string_view value) { return value.find('&') == std::string_view::npos && !mentions_css_var(value); }

}  // namespace

bool is_fold_shape(std::string_view local) {
  return local == "rect" || local == "circle" || local == "ellipse" || local == "polyline" || local == "polygon" ||
         local == "path" || local == "line";
}

OwnPaint read_own_paint(std::span<const PlainAttribute> attributes) {
  OwnPaint own;
  std::optional<std::string_view> style;
  for (const PlainAttribute& attribute : attributes) {
    if (attribute.name == "id") own.has_id = true;
    if (attribute.name == "style") {
      // Kept aside until the loop ends, because a style declaration wins over a presentation
      // attribute wherever the two stand in the tag.
      style = attribute.value;
      continue;
    }
    const auto property = fold_property_named(attribute.name);
    if (!property || fold_css_only(*property)) continue;
    // The flag stays set even if the style attribute later replaces this value, which can only
    // cost a fold, not make a wrong one.
    if (!fold_readable(attribute.value)) own.unsure = true;
    own.values[static_cast<std::size_t>(*property)] = attribute.value;
  }
  if (style) {
    own.style = style_declarations(*style);
    if (!own.style) {
      own.unsure = true;
    } else {
      for (const CssDeclaration& declaration : *own.style) {
        if (const auto property = fold_property_named(declaration.name)) {
          if (!fold_readable(declaration.value)) own.unsure = true;
          own.values[static_cast<std::size_t>(*property)] = declaration.value;
        }
      }
    }
  }
  return own;
}

InheritedPaint inherited_by_children(const InheritedPaint& parent, const OwnPaint& own) {
  InheritedPaint state = parent;
  state.unsure = state.unsure || own.unsure;
  state.id_scope = state.id_scope || own.has_id;
  // "none" paints nothing, nor does "transparent": a fill of no colour leaves every pixel as it was.
  auto paint = [&](Property property, bool& paints) {
    // An absent value and "inherit" both leave what the parent's state already holds.
    if (const auto value = own.value(property); value && !is_css_keyword(*value, "inherit")) {
      paints = !is_css_keyword(*value, "none") && !is_css_keyword(*value, "transparent");
    }
  };
  paint(Property::Fill, state.fill);
  paint(Property::Stroke, state.stroke);
  auto opacity = [&](Property property, double& target) {
    if (const auto value = own.value(property); value && !is_css_keyword(*value, "inherit")) {
      const auto read = css_opacity_value(*value);
      if (read) {
        target = *read;
      } else {
        // The target keeps the parent's number, but the flag stops opacity_fold before that number
        // is used.
        state.unsure = true;
      }
    }
  };
  opacity(Property::FillOpacity, state.fill_opacity);
  opacity(Property::StrokeOpacity, state.stroke_opacity);
  for (Property marker : {Property::MarkerStart, Property::MarkerMid, Property::MarkerEnd, Property::Marker}) {
    if (const auto value = own.value(marker); value && !is_css_keyword(*value, "inherit")) {
      state.markers = !is_css_keyword(*value, "none");
    }
  }
  return state;
}

std::optional<OpacityFold> opacity_fold(const InheritedPaint& parent, const OwnPaint& own, bool line) {
  const auto opacity_text = own.value(Property::Opacity);
  // Only the element's own opacity counts, as the property is not inherited: an ancestor's opacity
  // applies to its group as a whole.
  if (!opacity_text) return std::nullopt;
  // What children would inherit is also what the shape itself paints with, so the same function
  // gives the shape's own fill, stroke and opacities.
  const InheritedPaint state = inherited_by_children(parent, own);
  if (state.unsure || state.markers) return std::nullopt;
  for (Property layered : {Property::Filter, Property::Mask, Property::ClipPath}) {
    // Any value but "none" stops the fold, "inherit" included, since the parent's filter, mask and
    // clip path are not tracked in InheritedPaint.
    if (const auto value = own.value(layered); value && !is_css_keyword(*value, "none")) return std::nullopt;
  }
  // Being present is enough to refuse, even with a default such as "normal".
  if (own.value(Property::MixBlendMode) || own.value(Property::Isolation)) return std::nullopt;
  const auto opacity = css_opacity_value(*opacity_text);
  if (!opacity) return std::nullopt;
  const bool fill = state.fill && !line;
  // Equal means both paint or neither does. With both, the stroke overlaps the fill, and two
  // translucent paints would show through each other where a single layer would not; with neither,
  // there is nothing to fold into.
  if (fill == state.stroke) return std::nullopt;
  const Property target = fill ? Property::FillOpacity : Property::StrokeOpacity;
  // The two opacities multiply: opacity 0.5 on a shape with fill-opacity 0.4 gives "0.2". The
  // target's name points into the constant table, so it outlives the attributes.
  OpacityFold fold{fold_name_of(target), fmt::format("{}", *opacity * (fill ? state.fill_opacity : state.stroke_opacity)),
                   std::nullopt};
  if (own.style) {
    std::string style;
    for (const CssDeclaration& declaration : *own.style) {
      // A declaration of the target left in the style would override the folded value given as an
      // attribute, and a remaining opacity would be applied a second time. From "opacity: 0.5;
      // fill: red; fill-opacity: 0.4" only "fill: red" remains.
      if (declaration.name == fold_name_of(Property::Opacity) || declaration.name == fold.target) continue;
      if (!style.empty()) style += "; ";
      style += fmt::format("{}: {}{}", declaration.name, declaration.value, declaration.important ? " !important" : "");
    }
    fold.style = std::move(style);
  }
  return fold;
}

}  // namespace palisor::exports

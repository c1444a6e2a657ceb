/*
 * Records the custom properties a figure declares and replaces each var() use in a value with the
 * text it takes. Declarations are noted first, from style attributes, from rules and from places
 * that may not apply, and all end as a weight per name: exactly 1 means one declaration reaching
 * every element. Substitution then resolves a value's uses against that table, so a declaration
 * noted after a value was written could change what that value should have taken. What each
 * property wrote is tallied until forgotten, so a counting pass and a later one do not add up.
 */
#include "export/figure_custom_properties.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace palisor::exports {
namespace {

// The bare "--" is refused: a name needs at least one character after the dashes.
bool is_custom_property(std::string_view name) { return name.size() > 2 && name.starts_with("--"); }

// The value's text written for where it stands; false when it cannot stand there.
bool put_for(MarkupOutput& out, std::string_view text, CustomProperties::Context context) {
  switch (context) {
    case CustomProperties::Context::Attribute:
      out.put_escaped(text);
      return true;
    case CustomProperties::Context::Cdata:
      // "]]>" would close the CDATA section early, and nothing can be escaped inside one.
      if (text.find("]]>") != std::string_view::npos) return false;
      out.put(text);
      return true;
  }
  return false;
}

// The presentation attributes of SVG 2 and those librsvg 2.54 reads as properties (geometry among
// them), sorted.
constexpr std::array<std::string_view, 75> kPresentationAttributes = {
    "alignment-baseline", "baseline-shift", "clip-path", "clip-rule", "color", "color-interpolation",
    "color-interpolation-filters", "color-rendering", "cursor", "cx", "cy", "d", "direction", "display",
    "dominant-baseline", "enable-background", "fill", "fill-opacity", "fill-rule", "filter", "flood-color",
    "flood-opacity", "font-family", "font-size", "font-size-adjust", "font-stretch", "font-style", "font-variant",
    "font-weight", "glyph-orientation-horizontal", "glyph-orientation-vertical", "height", "image-rendering",
    "kerning", "letter-spacing", "lighting-color", "marker-end", "marker-mid", "marker-start", "mask", "mask-type",
    "opacity", "overflow", "paint-order", "pointer-events", "r", "rx", "ry", "shape-rendering", "stop-color",
    "stop-opacity", "stroke", "stroke-dasharray", "stroke-dashoffset", "stroke-linecap", "stroke-linejoin",
    "stroke-miterlimit", "stroke-opacity", "stroke-width", "style", "text-anchor", "text-decoration",
    "text-overflow", "text-rendering", "transform", "transform-origin", "unicode-bidi", "vector-effect",
    "visibility", "white-space", "width", "word-spacing", "writing-mode", "x", "y"};
// The binary search below depends on this order, so a name inserted out of place stops the build.
static_assert(std::is_sorted(kPresentationAttributes.begin(), kPresentationAttributes.end()));

}  // namespace

bool attribute_holds_property_value(std::string_view name) {
  return std::binary_search(kPresentationAttributes.begin(), kPresentationAttributes.end(), name);
}

void CustomProperties::note_style_attribute(std::string_view style, bool root) {
  const auto declarations = style_declarations(style);
  if (!declarations) {
    // A name here ends at ':' or ';' as well as at white space, so "--a:1;--b:2" marks --a and
    // --b.
    note_unsure_names(style, ":;");
    return;
  }
  for (const CssDeclaration& declaration : *declarations) {
    if (is_custom_property(declaration.name)) declare(declaration.name, declaration.value, root);
  }
}

void CustomProperties::note_unsure_names(std::string_view text, std::string_view ends) {
  std::size_t at = text.find("--");
  while (at != std::string_view::npos) {
    std::size_t end = at + 2;
    while (end < text.size() && ends.find(text[end]) == std::string_view::npos && !is_css_space(text[end])) ++end;
    note_conditional(text.substr(at, end - at));
    at = text.find("--", end);
  }
}

void CustomProperties::note_rule(std::string_view selectors, std::span<const CssSheetDeclaration> declarations) {
  const std::vector<std::string_view> list = css_selector_list(selectors);
  // The emptiness test matters because all_of is true of an empty list. One selector that may miss
  // an element makes the whole rule conditional.
  const bool everywhere = !list.empty() && std::all_of(list.begin(), list.end(), [&](std::string_view selector) {
    return reaches_every_element(selector);
  });
  for (const CssSheetDeclaration& declaration : declarations) {
    if (is_custom_property(declaration.declaration.name)) {
      declare(declaration.declaration.name, declaration.declaration.value, everywhere);
    }
  }
}

// Adding 2 takes the count past 1 for good, whatever is declared before or after. The entry's
// existence also keeps resolve from using a fallback.
void CustomProperties::note_conditional(std::string_view name) { declared_[std::string(name)].count += 2; }

void CustomProperties::declare(std::string_view name, std::string_view value, bool everywhere) {
  Declared& declared = declared_[std::string(name)];
  // Two declarations that reach everywhere give 1 + 1 = 2, and a single conditional one gives 2,
  // so neither resolves to a value.
  declared.count += everywhere ? 1 : 2;
  declared.value = std::string(css_trimmed(value));
  // A value that is plain text: no var() of its own, nothing that ends a declaration or a rule.
  declared.plain = !declared.value.empty() && !mentions_css_var(declared.value) &&
                   declared.value.find_first_of("!;{}") == std::string::npos;
  // The cached size belonged to the previous value.
  declared.escaped_size.reset();
}

bool CustomProperties::reaches_every_element(std::string_view selector) const {
  selector = css_trimmed(selector);
  if (selector.starts_with(":where(") && selector.ends_with(")")) {
    // The 7 characters of ":where(" and the closing ")" make 8: ":where(.a)" has 10 characters, so
    // 2 are taken from index 7, ".a".
    selector = css_trimmed(selector.substr(7, selector.size() - 8));
  }
  if (selector == ":root" || selector == "svg" || selector == "*") return true;
  if (!selector.starts_with(".")) return false;
  const std::string_view name = selector.substr(1);
  // Only a single plain class passes. A compound, a list left inside :where(), a combinator or an
  // escape counts as not reaching every element.
  if (name.empty() || name.find_first_of(".#:[ \t\n\r\f>+~*\\") != std::string_view::npos) return false;
  return css_has_class(root_classes_, name);
}

CustomProperties::Resolution CustomProperties::resolve(const CssVarUse& use) const {
  const auto found = declared_.find(std::string(use.name));
  if (found == declared_.end()) {
    // The fallback is taken only when the name has no entry at all; an unsure declaration answers
    // Unknown instead.
    if (use.fallback) return {Outcome::Fallback, *use.fallback};
    return {Outcome::Dropped, {}};
  }
  const Declared& declared = found->second;
  // One declaration that reaches every element, with a value that is plain text.
  if (declared.count != 1 || !declared.plain) return {Outcome::Unknown, {}};
  // The text is a view into the stored value, valid until that property is declared again.
  return {Outcome::Value, declared.value};
}

std::optional<CustomProperties::Stop> CustomProperties::put_substituted(MarkupOutput& out, std::string_view value,
                                                                        Context context) {
  const auto uses = css_var_uses(value);
  // A value without any var() is answered as Unknown too, so callers pass only values that use
  // one.
  if (!uses || uses->empty()) return Stop{Outcome::Unknown, value};
  // Every use is resolved before anything is written.
  std::vector<Resolution> resolved;
  resolved.reserve(uses->size());
  for (const CssVarUse& use : *uses) {
    const Resolution resolution = resolve(use);
    const std::string_view written = value.substr(use.begin, use.end - use.begin);
    if (resolution.outcome == Outcome::Unknown || resolution.outcome == Outcome::Dropped) {
      return Stop{resolution.outcome, written};
    }
    // Checked here because the result of writing the resolved text below is ignored. A stop in
    // this loop leaves the output untouched.
    if (context == Context::Cdata && resolution.text.find("]]>") != std::string_view::npos) {
      return Stop{Outcome::Unknown, written};
    }
    resolved.push_back(resolution);
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < uses->size(); ++i) {
    const CssVarUse& use = (*uses)[i];
    // Copies the literal text between uses. For "1px var(--a) 2px" the use spans 4 to 12, so "1px
    // " goes first, then the value, then " 2px" after the loop. A stop here can follow parts
    // already written.
    if (!put_for(out, value.substr(at, use.begin - at), context)) return Stop{Outcome::Unknown, value};
    const std::size_t before = out.size();
    // Applies only while sizes are being counted, and only to attributes, where escaping changes
    // the length.
    if (!out.writes() && context != Context::Cdata && resolved[i].outcome == Outcome::Value) {
      // A declared value is counted once, however often it is used.
      Declared& declared = declared_.find(std::string(use.name))->second;
      if (!declared.escaped_size) declared.escaped_size = MarkupOutput::escaped_size(declared.value);
      out.count(*declared.escaped_size);
    } else {
      put_for(out, resolved[i].text, context);
    }
    if (resolved[i].outcome == Outcome::Value) {
      auto& [count, bytes] = written_[std::string(use.name)];
      ++count;
      // The difference in output size includes escaping, and is right for both the counted and the
      // written branch.
      bytes += out.size() - before;
      // Totals only grow between resets, so comparing the one just raised is enough. On a tie the
      // property that got there first stays.
      if (bytes > largest_.bytes) largest_ = Largest{std::string(use.name), count, bytes};
    }
    at = use.end;
  }
  if (!put_for(out, value.substr(at), context)) return Stop{Outcome::Unknown, value};
  return std::nullopt;
}

}  // namespace palisor::exports

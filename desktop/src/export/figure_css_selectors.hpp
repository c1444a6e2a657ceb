// Whether a style sheet's selector matches an element, as librsvg's selector matching decides it, for
// the plain selectors figure export needs to be sure of (type, "*", "#id", ".class", descendant and
// child); any other selector is answered as unknown rather than guessed. Pure functions, safe from
// any thread.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace palisor::exports {

// What a selector sees of an element: its local name, its id and its class attribute.
struct CssElement {
  std::string_view type;
  std::string_view id;
  std::string_view classes;
};

enum class CssMatch { No, Yes, Unknown };

struct CssSelectorMatch {
  CssMatch match = CssMatch::Unknown;
  std::array<int, 3> specificity{};  // ids, classes, types
};

// Whether one selector matches the last element of `path` (the root first) and its specificity.
// Only selectors of type, "*", "#id" and ".class" compounds joined by white space or ">" are read;
// any other (attributes, pseudo-classes, siblings, escapes) is Unknown.
CssSelectorMatch css_selector_match(std::string_view selector, std::span<const CssElement> path);

}  // namespace palisor::exports

// Whether a style sheet's selector matches an element, as librsvg's selector matching decides it, for
// the plain selectors figure export needs to be sure of (type, "*", "#id", ".class", descendant and
// child), their names read with their escapes (".a\:b" is the class "a:b", "#\31 23" the id
// "123"); a selector that cannot be one ("#123", ".5", an empty one) is invalid, which drops its
// whole rule; any other selector is answered as unknown rather than guessed. Pure functions, safe
// from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace palisor::exports {

// What a selector sees of an element: its local name, its id and its class attribute.
struct CssElement {
  std::string_view type;
  std::string_view id;
  std::string_view classes;
};

// Invalid: no selector at all, as librsvg's parser reads it, so the rule that holds it applies nowhere.
enum class CssMatch { No, Yes, Unknown, Invalid };

struct CssSelectorMatch {
  CssMatch match = CssMatch::Unknown;
  std::array<int, 3> specificity{};  // ids, classes, types
};

// Whether one selector matches the last element of `path` (the root first) and its specificity.
// Only selectors of type, "*", "#id" and ".class" compounds joined by white space or ">" are read;
// a name that is no identifier, a combinator with nothing on a side, or nothing at all is Invalid;
// any other (attributes, pseudo-classes, siblings, namespaces) is Unknown.
CssSelectorMatch css_selector_match(std::string_view selector, std::span<const CssElement> path);

// The element type the selector's subject (its last compound) names, decoded ("fe\46lood" is
// feFlood); empty where it names none ("*", ".a", "#b", ":hover") or a namespace's ("svg|a").
std::string css_subject_type(std::string_view selector);

}  // namespace palisor::exports

// The CSS of a figure's style sheets read as librsvg's CSS parser (cssparser) tokenizes it, for
// the one thing figure export asks of it: which style sheets an "@import" rule names. Comments and
// strings hold no rule, escapes are decoded in the rule's name and its URL. Pure functions, safe
// from any thread; linear in the text's length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// The URL of every "@import" rule at the style sheet's top level (a string or a url(), decoded),
// in their order; a rule that names no URL loads nothing and is left out.
std::vector<std::string> imported_style_sheets(std::string_view css);

}  // namespace palisor::exports

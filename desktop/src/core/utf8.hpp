// UTF-8 checks for text that arrives from outside JSON (stored columns, file and folder names).
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace palisor::utf8 {

// Whether the bytes are well-formed UTF-8 as the JSON writer accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

}  // namespace palisor::utf8

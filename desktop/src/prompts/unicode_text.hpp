// Unicode text operations of the checks, through ICU (root locale): lower-casing, and trimming and
// collapsing by the White_Space property. Texts are UTF-8; ill-formed bytes read as U+FFFD.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::prompts {

// The text in lower case (full Unicode lower-case mapping, final sigma included).
std::string lower_case(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space at its start, at its end, or at both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The non-empty pieces between runs of White_Space, joined by single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace palisor::prompts

// Small text steps on the lines of the child programs: ill-formed UTF-8 replaced, Unicode white
// space trimmed, a text cut to its first characters. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palisor::child_io {

// The text with each ill-formed UTF-8 sequence (its maximal subpart) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The text without leading and trailing Unicode white space (White_Space property); UTF-8 in.
std::string_view trim_white_space(std::string_view text);

// Whether one well-formed UTF-8 character is Unicode white space (White_Space property).
bool is_white_space_char(std::string_view character);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace palisor::child_io

// UTF-8 checks for text that arrives from outside JSON (stored columns, file and folder names) and
// for the JSON writer. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace palisor::utf8 {

// Whether the bytes are well-formed UTF-8 as the JSON writer accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// The sequence that starts a non-empty text: a well-formed character of `length` bytes, or an
// ill-formed one whose maximal subpart (the longest start of a well-formed character, at least
// one byte) is `length` bytes long.
struct Sequence {
  std::size_t length;
  bool well_formed;
};
Sequence first_sequence(std::string_view text);

// Appends the code point (at most U+10FFFF) as UTF-8.
void append(std::string& out, std::uint32_t code_point);

}  // namespace palisor::utf8

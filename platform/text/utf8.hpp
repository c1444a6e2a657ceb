// UTF-8 for every layer: the checks for text that arrives from outside JSON (stored columns, file
// and folder names) and for the JSON writer, and the one encoder of a code point, which the JSON
// readers (the shell's, the companion helper's, the Bluetooth helper's) and the CSS reader use.
// It sits in platform/, the lowest layer, as the shell's reader there includes nothing above it.
// Pure functions, safe from any thread.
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

// The largest code point, and the most bytes one takes.
inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
inline constexpr std::size_t kMaxEncodedLength = 4;

// How many bytes the code point takes (1 to 4); 0 for one that has no UTF-8 form: a surrogate
// (U+D800 to U+DFFF) or a value above U+10FFFF.
std::size_t encoded_length(std::uint32_t code_point);

// Writes the code point's UTF-8 form at `out`, which has room for kMaxEncodedLength bytes, and
// answers how many it wrote: encoded_length, so nothing for a code point that has no form.
std::size_t encode(std::uint32_t code_point, char* out);

// Appends the code point's UTF-8 form; false, with nothing appended, for one that has none.
bool append(std::string& out, std::uint32_t code_point);

}  // namespace palisor::utf8

// Unicode helpers of the companion message checks, through ICU: character counts, White_Space
// trimming and the letter-or-number test. Texts are well-formed UTF-8 (the message reader refuses
// anything else); an ill-formed sequence counts as one U+FFFD. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace palisor::companion {

// The number of Unicode scalar values in the text.
std::size_t scalar_count(std::string_view text);

// The text without characters of the White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// Whether some character of the text is a letter or a number: Alphabetic, or of the general
// category Nd, Nl or No (so "é" and "²" count).
bool has_letter_or_number(std::string_view text);

}  // namespace palisor::companion

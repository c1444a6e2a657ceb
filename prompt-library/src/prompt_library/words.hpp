// The word rule of the prompts and of the checks of model output: a word is a maximal run of
// characters that are not Unicode White_Space. Text is UTF-8; a byte that does not decode counts
// as a non-space character. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The words of `text` in order, as views into it; a blank text gives none.
std::vector<std::string_view> collect_split(std::string_view text);

// The words of `text` joined with single spaces: no leading, trailing or repeated white space.
std::string join_words(std::string_view text);

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` without the six ASCII spaces (space, TAB, LF, CR, VT, FF) at either end; other white
// space stays.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace palisor::prompt_library

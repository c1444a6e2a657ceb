/*
 * Splits UTF-8 text into words and builds joining and Unicode trimming on that one split, so the
 * three agree on where a word ends. The split decodes a character at a time and hands out views
 * into the caller's buffer, so the buffer must outlive the words and the trimmed results. The
 * ASCII trim stands apart and looks at single bytes.
 */
#include "prompt_library/words.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace palisor::prompt_library {
namespace {

// One decoded character: where it starts and ends, and whether it is white space.
struct Character {
  std::size_t begin;
  std::size_t end;
  bool space;
};

// Needs at < text.size(), since U8_NEXT reads a byte before it tests a bound. The macro moves i
// past what it read and makes c negative for an ill-formed sequence.
Character character_at(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int64_t i = static_cast<std::int64_t>(at);
  const auto length = static_cast<std::int64_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return {at, static_cast<std::size_t>(i), c >= 0 && is_white_space(static_cast<char32_t>(c))};
}

}  // namespace

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0; }

std::vector<std::string_view> collect_split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = text.size();  // text.size(): no word open
  for (std::size_t at = 0; at < text.size();) {
    const Character c = character_at(text, at);
    if (c.space) {
      if (word_start != text.size()) words.push_back(text.substr(word_start, c.begin - word_start));
      word_start = text.size();
    } else if (word_start == text.size()) {
      word_start = c.begin;
    }
    at = c.end;
  }
  if (word_start != text.size()) words.push_back(text.substr(word_start));
  return words;
}

std::string join_words(std::string_view text) {
  std::string out;
  for (const auto word : collect_split(text)) {
    // Words are never empty, so an empty `out` means this is the first word.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto words = collect_split(text);
  if (words.empty()) return text.substr(0, 0);
  // For " a b " the words start at 1 and 3, so begin is 1, end is 4 and the inner space stays.
  const auto begin = static_cast<std::size_t>(words.front().data() - text.data());
  const auto end = static_cast<std::size_t>(words.back().data() + words.back().size() - text.data());
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return text.substr(0, 0);
  const auto last = text.find_last_not_of(kSpaces);
  return text.substr(first, last - first + 1);
}

}  // namespace palisor::prompt_library

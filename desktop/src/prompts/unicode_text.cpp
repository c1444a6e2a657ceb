// ICU's UnicodeString lower-cases; White_Space is read per code point while walking the UTF-8.
#include "prompts/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace palisor::prompts {
namespace {

// The code point that starts at `at` and moves `at` past it (U+FFFD for an ill-formed sequence).
UChar32 next_code_point(std::string_view text, std::int32_t& at) {
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
  return c;
}

// The byte length of the run of White_Space that starts at `at`.
std::size_t white_space_run(std::string_view text, std::size_t at) {
  std::int32_t i = static_cast<std::int32_t>(at);
  while (static_cast<std::size_t>(i) < text.size()) {
    std::int32_t next = i;
    if (!is_white_space(static_cast<char32_t>(next_code_point(text, next)))) break;
    i = next;
  }
  return static_cast<std::size_t>(i) - at;
}

}  // namespace

std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0; }

std::string_view trim_start(std::string_view text) { return text.substr(white_space_run(text, 0)); }

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t keep = 0;
  std::int32_t i = 0;
  while (static_cast<std::size_t>(i) < text.size()) {
    if (!is_white_space(static_cast<char32_t>(next_code_point(text, i)))) keep = static_cast<std::size_t>(i);
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = white_space_run(text, at);
    if (space > 0) {
      at += space;
      continue;
    }
    std::int32_t end = static_cast<std::int32_t>(at);
    while (static_cast<std::size_t>(end) < text.size()) {
      std::int32_t next = end;
      if (is_white_space(static_cast<char32_t>(next_code_point(text, next)))) break;
      end = next;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(at, static_cast<std::size_t>(end) - at));
    at = static_cast<std::size_t>(end);
  }
  return out;
}

}  // namespace palisor::prompts

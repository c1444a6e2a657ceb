// Walks the UTF-8 with ICU's U8 macros and asks ICU for the character properties.
#include "companion/protocol/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace palisor::companion {
namespace {

// ICU's U8 macros index unsigned bytes with a signed 32-bit offset, so these two helpers convert
// the view's pointer and size once for the walks below.
const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
std::int32_t length_of(std::string_view text) { return static_cast<std::int32_t>(text.size()); }

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  std::int32_t at = 0;
  while (at < length_of(text)) {
    UChar32 c = 0;
    // Moves `at` past a whole sequence, so the two bytes of "é" add one to the count.
    U8_NEXT_OR_FFFD(bytes_of(text), at, length_of(text), c);
    ++count;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  std::int32_t start = 0;
  while (start < length_of(text)) {
    // A scratch position: `start` moves only once the character read proves to be white space.
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes_of(text), next, length_of(text), c);
    if (!u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length_of(text);
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // `start` is the lower limit of the backward step. A text of white space alone leaves `start`
    // at its end, so this loop never runs and the result is empty.
    U8_PREV_OR_FFFD(bytes_of(text), start, previous, c);
    if (!u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool has_letter_or_number(std::string_view text) {
  constexpr std::uint32_t kNumberCategories = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  std::int32_t at = 0;
  while (at < length_of(text)) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes_of(text), at, length_of(text), c);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & kNumberCategories) != 0) return true;
  }
  return false;
}

}  // namespace palisor::companion

/*
 * Walks UTF-8 text one sequence at a time, with utf8::first_sequence giving each sequence's length
 * and whether it is well formed. Trimming decodes a sequence to its code point and looks that up
 * as white space, from the front and then from the back. The trimmed and cut results are views
 * into the caller's text, so they must not outlive it.
 */
#include "child_io/line_text.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace palisor::child_io {
namespace {

// The White_Space characters of Unicode outside ASCII.
constexpr std::array<char32_t, 19> kWideSpace = {0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                                 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The code point of a well-formed sequence.
char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  // The mask keeps the lead byte's payload bits, and each later byte adds six. For E2 80 89 the
  // mask is 0x0F: 2, then 0x80, then 0x2009, a white space.
  char32_t value = lead & (0xFF >> (bytes.size() + 1));
  for (std::size_t i = 1; i < bytes.size(); ++i) value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return value;
}

bool is_space(char32_t c) {
  return c < 0x80 ? is_ascii_space(static_cast<unsigned char>(c))
                  : std::find(kWideSpace.begin(), kWideSpace.end(), c) != kWideSpace.end();
}

// The length of the white space sequence that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  // Steps back over continuation bytes to a possible lead byte, taking four bytes at most, the
  // longest UTF-8 sequence.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  std::string_view last = text.substr(start);
  const auto sequence = utf8::first_sequence(last);
  // The sequence must fill the whole tail: "a" followed by a stray 0x80 gives length 1 of 2, so
  // nothing is trimmed.
  if (!sequence.well_formed || sequence.length != last.size()) return 0;
  return is_space(decode(last)) ? last.size() : 0;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = utf8::first_sequence(text);
    if (sequence.well_formed) out.append(text.substr(0, sequence.length));
    else out.append("\xEF\xBF\xBD");
    text.remove_prefix(sequence.length);
  }
  return out;
}

// Takes exactly one character, since decode reads the view's size as the sequence length.
bool is_white_space_char(std::string_view character) { return !character.empty() && is_space(decode(character)); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = utf8::first_sequence(text);
    if (!sequence.well_formed || !is_space(decode(text.substr(0, sequence.length)))) break;
    text.remove_prefix(sequence.length);
  }
  while (const std::size_t tail = trailing_space(text)) text.remove_suffix(tail);
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Advances at least one byte, so the loop always moves on. For "aéb" and a count of 2, `at`
    // goes 1, then 3.
    at += std::max<std::size_t>(1, utf8::first_sequence(text.substr(at)).length);
  }
  return text.substr(0, at);
}

}  // namespace palisor::child_io

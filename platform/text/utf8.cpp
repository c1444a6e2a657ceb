// A byte-level validator (the only check the stored-text readers need, on the path of every text
// column read, and the sequence reader of the JSON writer) and the encoder of one code point.
#include "platform/text/utf8.hpp"

namespace palisor::utf8 {

// The text must not be empty, as its first byte is read unchecked.
Sequence first_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (lead < 0x80) {
    return {1, true};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The limits on the second byte keep out what the lead byte alone would let through. E0 9F BF
    // would be U+07FF, which fits two bytes; ED A0 80 would be the surrogate U+D800; F4 90 80 80
    // would be U+110000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 upwards can start no
    // character.
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= text.size()) return {k, false};
    const auto byte = static_cast<unsigned char>(text[k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    // The offending byte is not counted, so a caller can go on reading at it: E2 82 41 gives
    // length 2, and 41 starts the next sequence.
    if (byte < lo || byte > hi) return {k, false};
  }
  return {length, true};
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are passed over here without the cost of a call for each.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = first_sequence(text.substr(i));
    if (!sequence.well_formed) return false;
    i += sequence.length;
  }
  return true;
}

std::size_t encoded_length(std::uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  // Surrogates must be ruled out before the next test, which would give them three bytes.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  if (code_point < 0x10000) return 3;
  return code_point <= kMaxCodePoint ? 4 : 0;
}

std::size_t encode(std::uint32_t code_point, char* out) {
  const std::size_t length = encoded_length(code_point);
  const auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
  switch (length) {
    case 1:
      out[0] = byte(code_point);
      break;
    case 2:
      out[0] = byte(0xC0 | (code_point >> 6));
      out[1] = byte(0x80 | (code_point & 0x3F));
      break;
    case 3:
      // U+20AC, for example, splits into 2, 02 and 2C, giving E2 82 AC.
      out[0] = byte(0xE0 | (code_point >> 12));
      out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
      out[2] = byte(0x80 | (code_point & 0x3F));
      break;
    case 4:
      out[0] = byte(0xF0 | (code_point >> 18));
      out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
      out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
      out[3] = byte(0x80 | (code_point & 0x3F));
      break;
    default:
      break;
  }
  return length;
}

bool append(std::string& out, std::uint32_t code_point) {
  char bytes[kMaxEncodedLength];
  const std::size_t length = encode(code_point, bytes);
  // For length 0 the buffer is still unset, but nothing is read from it.
  out.append(bytes, length);
  return length != 0;
}

}  // namespace palisor::utf8

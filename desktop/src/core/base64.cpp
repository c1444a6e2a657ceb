// Own codec: no library at hand refuses non-canonical padding and trailing bits with these texts.
#include "core/base64.hpp"

#include "core/uninitialized_resize.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace palisor::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotSymbol);
  // The cast to unsigned char, here and in decode(), keeps bytes from 0x80 up from becoming
  // negative indexes where char is signed.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr std::array<std::uint8_t, 256> kSymbolValue = make_symbol_values();

// The two symbols of every 12-bit value, so that three bytes encode with two look-ups.
constexpr std::array<std::array<char, 2>, 4096> make_symbol_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  // The upper six bits pick the first character and the lower six the second: 0x4D6 gives 19 and
  // 22, "TW".
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 0x3F]};
  return pairs;
}
constexpr std::array<std::array<char, 2>, 4096> kSymbolPair = make_symbol_pairs();

}  // namespace

std::string DecodeError::text() const {
  switch (fault) {
    case DecodeFault::Length: return fmt::format("length {} is not a multiple of 4", offset);
    case DecodeFault::Symbol: return fmt::format("invalid symbol at offset {}", offset);
    case DecodeFault::Padding: return fmt::format("invalid padding at offset {}", offset);
    case DecodeFault::TrailingBits: return fmt::format("non-zero trailing bits at offset {}", offset);
  }
  return "invalid Base64";
}

std::string described(const DecodeError& error, std::string_view text) {
  // The 0U makes the result an unsigned int, so the byte is printed as a number and not as a
  // character. An offset outside the text reads as 0.
  const auto byte = [&] { return error.offset < text.size() ? static_cast<unsigned char>(text[error.offset]) : 0U; };
  switch (error.fault) {
    case DecodeFault::Length: return fmt::format("Invalid input length: {}", error.offset);
    case DecodeFault::Symbol: return fmt::format("Invalid symbol {}, offset {}.", byte(), error.offset);
    case DecodeFault::Padding: return "Invalid padding";
    case DecodeFault::TrailingBits: return fmt::format("Invalid last symbol {}, offset {}.", byte(), error.offset);
  }
  return "Invalid padding";
}

void encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  // Grown without zero-filling: every added character is written below.
  const std::size_t start = out.size();
  // Rounds up to whole groups of four characters: 3 bytes take 4, 4 bytes take 8, none take 0. The
  // loop and the tail must fill exactly this many.
  resize_uninitialized(out, start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    // "Man" is 0x4D616E; its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(to, kSymbolPair[group >> 12].data(), 2);
    std::memcpy(to + 2, kSymbolPair[group & 0xFFF].data(), 2);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero, which leaves the unused bits zero as decode() demands. One byte
  // 0x4D gives "TQ==", the two bytes "Ma" give "TWE=".
  const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
  *to++ = kAlphabet[group >> 18];
  *to++ = kAlphabet[(group >> 12) & 0x3F];
  *to++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  *to = '=';
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // Checked first: together with the empty test below it guarantees at least four characters, so
  // the subtractions from text.size() further down cannot wrap.
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{DecodeFault::Length, text.size()});
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  // The padding of the last group: "=" may stand only at its end, once or twice.
  std::size_t padding = 0;
  // At most two "=" are taken off. In "A===" the one at offset 1 stays among the symbols and the
  // loop reports it as a padding fault.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  // The extra 2 covers the most bytes a padded last group can add.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = kSymbolValue[static_cast<unsigned char>(text[i])];
    if (value == kNotSymbol) {
      // "=" in the last group before its padding is a padding fault; anywhere else a stray symbol.
      const bool in_last_group = i >= text.size() - 4;
      // "TQ=A" is a Padding fault at offset 2, while "TQ==TWFu" is a Symbol fault at offset 2,
      // because that "=" lies before the last four characters.
      if (text[i] == '=' && in_last_group) return std::unexpected(DecodeError{DecodeFault::Padding, i});
      return std::unexpected(DecodeError{DecodeFault::Symbol, i});
    }
    group = (group << 6) | value;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      // Cleared after each full group, so that after the loop it holds just the bits of the
      // incomplete last group.
      group = 0;
    }
  }
  if (padding == 0) return out;
  // With one "=" the last group holds three symbols (18 bits, two bytes), with two "=" two
  // symbols (12 bits, one byte).
  const std::size_t tail = symbols % 4;
  // The tail is 2 or 3 here, since one or two "=" were taken from a multiple of four. Two symbols
  // leave 4 bits over, three leave 2. "TR==" ends in 17, whose lowest bit is set, so it fails at
  // offset 1; otherwise it would decode to the same byte as "TQ==".
  const std::uint32_t unused_mask = tail == 2 ? 0x0F : 0x03;
  if ((group & unused_mask) != 0) return std::unexpected(DecodeError{DecodeFault::TrailingBits, symbols - 1});
  if (tail == 2) {
    // "TQ==" holds 19 and 16, so group is 1232, and shifting out the four unused bits gives 77,
    // the byte 0x4D.
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else {
    // "TWE=" gives group 79236: shifted by 10 it is 0x4D, and by 2 it is 0x4D61, which the cast
    // cuts to 0x61.
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace palisor::base64

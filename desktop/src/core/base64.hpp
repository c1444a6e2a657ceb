// Standard Base64 (RFC 4648 section 4, "=" padding) with a strict decoder: canonical padding, zero
// unused trailing bits, nothing but the 64 symbols before the padding. Shared by the companion
// protocol, the Bluetooth helper program and the shell's byte payloads. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::base64 {

// The four ways a text fails to be canonical standard Base64.
enum class DecodeFault : std::uint8_t {
  Length,        // the length is not a multiple of 4
  Symbol,        // a byte that is not one of the 64 symbols, or "=" before the last four bytes
  Padding,       // "=" where padding cannot stand (three of them, or a symbol after one)
  TrailingBits,  // the last symbol before the padding carries bits that are not zero
};

struct DecodeError {
  DecodeFault fault;
  std::size_t offset;  // the text's length for Length; else the offending byte's offset

  // "length {} is not a multiple of 4", "invalid symbol at offset {}", "invalid padding at
  // offset {}" or "non-zero trailing bits at offset {}"; never quotes the text.
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The fault as a sentence that names the offending byte of `text` by value: "Invalid input length:
// {length}", "Invalid symbol {byte}, offset {offset}.", "Invalid padding" or "Invalid last symbol
// {byte}, offset {offset}." (the dictation and voice-clip commands' wording).
std::string described(const DecodeError& error, std::string_view text);

// The Base64 text of the bytes, with padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Appends the Base64 text of the bytes to `out` (for writers that build one buffer).
void encode_append(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes of a canonical Base64 text (the empty text is zero bytes), or the first fault.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace palisor::base64

// Reading the session envelope frame: version 2, plane, epoch, sequence number (big-endian), a
// 16-byte tag (the first half of HMAC-SHA-256 over the 18 header bytes and the payload) and the
// payload. Sealing belongs to the bridge, which holds the session record. Pure functions, any
// thread; the opener never logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion_crypto {

inline constexpr std::uint8_t kFrameVersion = 2;
inline constexpr std::size_t kFrameKeyBytes = 32;
inline constexpr std::size_t kFrameHeaderBytes = 18;
inline constexpr std::size_t kFrameTagBytes = 16;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderBytes + kFrameTagBytes;  // the smallest frame

using FrameKey = std::span<const std::uint8_t, kFrameKeyBytes>;
using FrameTag = std::array<std::uint8_t, kFrameTagBytes>;

// The first 16 bytes of HMAC-SHA-256 keyed with `key` over the header bytes followed by the
// payload bytes; nothing else is mixed in.
FrameTag session_frame_mac(FrameKey key, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);

enum class FrameError : std::uint8_t { TooShort, BadVersion, BadMac };

// "TooShort", "BadVersion" or "BadMac".
std::string_view frame_error_name(FrameError error);

struct OpenedFrame {
  std::uint8_t plane = 0;
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> payload;
};

// Checks in order: 33 bytes or fewer is TooShort; a first byte other than 2 is BadVersion (no tag
// is computed); a tag that differs, compared in constant time, is BadMac. Then the header's numbers
// and a copy of the payload.
std::expected<OpenedFrame, FrameError> open_session_frame(FrameKey key, std::span<const std::uint8_t> envelope);

struct EnvelopeError {
  enum class Kind : std::uint8_t { Frame, WrongPlane, WrongEpoch, WrongSeq };
  Kind kind;
  FrameError frame = FrameError::TooShort;  // only for Frame

  // The kind's name, and for Frame the inner kind's in parentheses: "Frame(BadMac)".
  std::string debug_text() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Opens a frame of a plane that carries no session (bundle envelopes, voice clip parts): after the
// opening checks, a plane other than `plane` is WrongPlane, an epoch other than 0 WrongEpoch and a
// sequence number other than `seq` (exactly) WrongSeq.
std::expected<OpenedFrame, EnvelopeError> open_and_check_envelope(FrameKey key, std::uint8_t plane, std::uint64_t seq,
                                                                  std::span<const std::uint8_t> envelope);

}  // namespace palisor::companion_crypto

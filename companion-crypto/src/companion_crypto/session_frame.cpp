// The tag through hmac_sha256, compared with CRYPTO_memcmp.
#include "companion_crypto/session_frame.hpp"

#include "companion_crypto/primitives.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

// Folds the bytes in from the most significant: 01 02 gives (1 << 8) | 2 = 258. An empty span
// gives 0, and beyond eight bytes the earliest would be shifted out, so callers pass exactly
// eight.
std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

FrameTag session_frame_mac(FrameKey key, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 32> full{};
  hmac_sha256(key, header, payload, full);
  FrameTag tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  // Only the first 16 bytes leave in the tag; without this the whole digest, its unreturned half
  // included, would stay behind on the stack.
  OPENSSL_cleanse(full.data(), full.size());
  return tag;
}

std::string_view frame_error_name(FrameError error) {
  switch (error) {
    case FrameError::TooShort: return "TooShort";
    case FrameError::BadVersion: return "BadVersion";
    case FrameError::BadMac: return "BadMac";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "FrameError";
}

std::expected<OpenedFrame, FrameError> open_session_frame(FrameKey key, std::span<const std::uint8_t> envelope) {
  // Has to come first: the index and the subspans below are undefined on a shorter span. Exactly
  // 34 bytes pass and carry an empty payload.
  if (envelope.size() < kFrameOverhead) return std::unexpected(FrameError::TooShort);
  if (envelope[0] != kFrameVersion) return std::unexpected(FrameError::BadVersion);
  // The version, plane, epoch and sequence bytes are all under the tag, so changing any of them
  // ends in BadMac or, for the version, in BadVersion before it.
  const auto header = envelope.first(kFrameHeaderBytes);
  const auto payload = envelope.subspan(kFrameOverhead);
  const FrameTag expected = session_frame_mac(key, header, payload);
  if (CRYPTO_memcmp(expected.data(), envelope.data() + kFrameHeaderBytes, kFrameTagBytes) != 0) {
    return std::unexpected(FrameError::BadMac);
  }
  // The header's layout is version at 0, plane at 1, epoch at 2 to 9 and sequence number at 10 to
  // 17, which makes 18 bytes. The payload is copied, so the result does not depend on the
  // envelope's storage.
  return OpenedFrame{envelope[1], read_big_endian(envelope.subspan(2, 8)), read_big_endian(envelope.subspan(10, 8)),
                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::string EnvelopeError::debug_text() const {
  switch (kind) {
    case Kind::Frame: return "Frame(" + std::string(frame_error_name(frame)) + ")";
    case Kind::WrongPlane: return "WrongPlane";
    case Kind::WrongEpoch: return "WrongEpoch";
    case Kind::WrongSeq: return "WrongSeq";
  }
  return "EnvelopeError";
}

std::expected<OpenedFrame, EnvelopeError> open_and_check_envelope(FrameKey key, std::uint8_t plane, std::uint64_t seq,
                                                                  std::span<const std::uint8_t> envelope) {
  // The tag is checked before the header's numbers are compared, so the three Wrong kinds are
  // reported only for a frame whose tag matched. Of several mismatches the first in the order
  // below is the one named.
  auto opened = open_session_frame(key, envelope);
  if (!opened) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Frame, opened.error()});
  // `frame` keeps its default here, and the defaulted equality compares it too, so two errors of
  // the same Wrong kind built this way are equal.
  if (opened->plane != plane) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongPlane});
  if (opened->epoch != 0) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongEpoch});
  if (opened->seq != seq) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongSeq});
  return std::move(*opened);
}

}  // namespace palisor::companion_crypto

// The constructions the desktop shares with the phone: the companion HKDF (salt
// "tamaracks-ovenbirds-v2"), labelled keys and MACs, the pairing transcript, the pairing
// derivation (id, six-digit comparison code, pairing key) and the sealing of session frames. Every
// byte layout here is a wire contract with the phone. Pure functions over bytes and 32-byte keys:
// no state, no input or output, no lock; any thread.
#pragma once

#include "companion_crypto/secret_bytes.hpp"
#include "companion_crypto/session_frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion_crypto {

using KeyView = std::span<const std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kCompanionSalt = "tamaracks-ovenbirds-v2";

// The labels that separate the uses of one key, shared with the phone (docs/companion-crypto.md).
// A label goes raw in front of the data it labels: no length byte, no separator.
namespace labels {
inline constexpr std::string_view kPairingTranscript = "pl-pair-v2";
inline constexpr std::string_view kHandshakeTranscript = "pl-hs-v2";
inline constexpr std::string_view kPairingKey = "pl-pkey";
inline constexpr std::string_view kComparisonCode = "pl-sas";
inline constexpr std::string_view kPairConfirm = "pl-pair-confirm-v2";
inline constexpr std::string_view kPairCommit = "pl-pair-commit-v2";
inline constexpr std::string_view kPairCommitAck = "pl-pair-commit-ack-v2";
inline constexpr std::string_view kHandshakeConfirm = "pl-hs-confirm-v2";
inline constexpr std::string_view kHandshakeAck = "pl-hs-ack-v2";
inline constexpr std::string_view kSessionDesktopToPhone = "pl-s-d2p-v2";
inline constexpr std::string_view kSessionPhoneToDesktop = "pl-s-p2d-v2";
inline constexpr std::string_view kVoiceClip = "pl-clip";
inline constexpr std::string_view kCheckout = "pl-checkout";

static_assert(kPairingTranscript.size() == 10 && kHandshakeTranscript.size() == 8 && kPairingKey.size() == 7 &&
              kComparisonCode.size() == 6 && kPairConfirm.size() == 18 && kPairCommit.size() == 17 &&
              kPairCommitAck.size() == 21 && kHandshakeConfirm.size() == 16 && kHandshakeAck.size() == 12 &&
              kSessionDesktopToPhone.size() == 11 && kSessionPhoneToDesktop.size() == 11 &&
              kVoiceClip.size() == 7 && kCheckout.size() == 11);
}  // namespace labels

inline constexpr std::size_t kMaxPartBytes = 65535;
inline constexpr std::size_t kPairingTranscriptBytes = 78;

// A length-prefixed part longer than 65,535 bytes. Callers refuse the input that led to it.
struct PartTooLong {
  std::size_t length;
  friend bool operator==(const PartTooLong&, const PartTooLong&) = default;
};

// The HKDF-SHA-256 state after extraction: the pseudorandom key, ready for expansions.
struct HkdfState {
  Key32 prk;
};

// HKDF-Extract (RFC 5869, SHA-256) with the companion salt over the 32 bytes of key material.
HkdfState companion_hkdf_extract(KeyView input_key_material);

// HKDF-Expand of the state with info = label followed by data, 32 bytes.
Key32 expand_labelled_key(const HkdfState& state, std::string_view label, std::span<const std::uint8_t> data);

// Extracts from `key`, then expands with info = label, the part's length (u16 big-endian), part.
std::expected<Key32, PartTooLong> derive_labelled_key(KeyView key, std::string_view label,
                                                      std::span<const std::uint8_t> part);

// Appends the part's length (u16 big-endian) and the part; a part above 65,535 bytes appends
// nothing and is refused.
std::expected<void, PartTooLong> push_length_prefixed(Bytes& out, std::span<const std::uint8_t> part);

// The first 16 bytes of HMAC-SHA-256 keyed with `key` over label followed by data.
Mac16 session_mac_with_label(KeyView key, std::string_view label, std::span<const std::uint8_t> data);

// Label, then both public keys length-prefixed, desktop first: 78 bytes.
Bytes pairing_transcript(KeyView desktop_public, KeyView phone_public);

struct PairingDerivation {
  std::string pairing_id;  // SHA-256 of the transcript, 64 lowercase hex characters
  std::string code;        // six decimal digits, leading zeros kept
  Key32 k_pair;
};

// From the X25519 shared secret and the pairing transcript: the pairing key and four code bytes
// expanded with their labels in front of the whole transcript, and the transcript's digest.
PairingDerivation companion_sas_derivation(KeyView shared_secret, std::span<const std::uint8_t> transcript);

// The comparison code of four expanded bytes: big-endian u32 modulo 1,000,000, six digits.
std::string comparison_code(std::span<const std::uint8_t, 4> bytes);

// A whole frame in one buffer of 34 + payload bytes: version 2, plane, epoch, seq (big-endian),
// the session_frame_mac tag and the payload.
Bytes seal_session_frame(KeyView key, std::uint8_t plane, std::uint64_t epoch, std::uint64_t seq,
                         std::span<const std::uint8_t> payload);

// Zeros over the first key, then over the second.
void zeroize_session_keys(Key32& first, Key32& second) noexcept;

}  // namespace palisor::companion_crypto

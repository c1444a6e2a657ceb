// HKDF and HMAC through the primitives, SHA-256 through sha256_digest_text.
#include "companion_crypto/companion_kdf.hpp"

#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/primitives.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace palisor::companion_crypto {
namespace {

// A borrowed view without a copy: the text must outlive the span. The length comes from the
// string_view, so no terminating zero enters a hash.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void cleanse_bytes(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

HkdfState companion_hkdf_extract(KeyView input_key_material) {
  HkdfState state;
  hkdf_sha256_extract(bytes_of(kCompanionSalt), input_key_material, state.prk.writable());
  return state;
}

Key32 expand_labelled_key(const HkdfState& state, std::string_view label, std::span<const std::uint8_t> data) {
  Key32 key;
  hkdf_sha256_expand(state.prk.view(), bytes_of(label), data, key.writable());
  return key;
}

// The size is checked before anything is appended, so a refusal leaves `out` as it was. The length
// goes high byte first: 300 becomes 0x01 0x2C. An empty part appends two zero bytes.
std::expected<void, PartTooLong> push_length_prefixed(Bytes& out, std::span<const std::uint8_t> part) {
  if (part.size() > kMaxPartBytes) return std::unexpected(PartTooLong{part.size()});
  out.push_back(static_cast<std::uint8_t>(part.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(part.size() & 0xFF));
  out.insert(out.end(), part.begin(), part.end());
  return {};
}

std::expected<Key32, PartTooLong> derive_labelled_key(KeyView key, std::string_view label,
                                                      std::span<const std::uint8_t> part) {
  Bytes suffix;
  suffix.reserve(2 + part.size());
  // An overlong part is refused here, before any key is derived. The prefix marks where the part
  // begins and how long it is, since the label in front has no length of its own.
  if (auto pushed = push_length_prefixed(suffix, part); !pushed) return std::unexpected(pushed.error());
  const HkdfState state = companion_hkdf_extract(key);
  return expand_labelled_key(state, label, suffix);
}

// The label takes the place that the header has in seal_session_frame.
Mac16 session_mac_with_label(KeyView key, std::string_view label, std::span<const std::uint8_t> data) {
  return session_frame_mac(key, bytes_of(label), data);
}

Bytes pairing_transcript(KeyView desktop_public, KeyView phone_public) {
  Bytes transcript;
  // 10 label bytes and twice 2 + 32 for the keys make 78. Both sides must build the same bytes, as
  // the pairing key, code and id all depend on them.
  transcript.reserve(kPairingTranscriptBytes);
  const auto label = bytes_of(labels::kPairingTranscript);
  transcript.insert(transcript.end(), label.begin(), label.end());
  (void)push_length_prefixed(transcript, desktop_public);  // 32 bytes always fit
  (void)push_length_prefixed(transcript, phone_public);
  return transcript;
}

std::string comparison_code(std::span<const std::uint8_t, 4> bytes) {
  // Bytes 00 0F 42 41 give 1,000,001, which leaves 1 after the modulo and so the code "000001".
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  std::uint32_t rest = value % 1'000'000;
  std::string code(6, '0');
  // Fills digits from the right; once `rest` reaches 0 the remaining places get '0'. The index is
  // tested before it is decremented, so the unsigned count stops at 0.
  for (std::size_t i = code.size(); i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);
  return code;
}

PairingDerivation companion_sas_derivation(KeyView shared_secret, std::span<const std::uint8_t> transcript) {
  // One extraction serves both expansions; their different labels are what keeps the code bytes
  // and the pairing key independent of each other.
  const HkdfState state = companion_hkdf_extract(shared_secret);
  PairingDerivation derivation;
  hkdf_sha256_expand(state.prk.view(), bytes_of(labels::kPairingKey), transcript,
           derivation.k_pair.writable());
  SecretBytes<4> code_bytes;
  hkdf_sha256_expand(state.prk.view(), bytes_of(labels::kComparisonCode), transcript,
           code_bytes.writable());
  derivation.code = comparison_code(code_bytes.view());
  // The id hashes the transcript alone, so it does not depend on the shared secret.
  derivation.pairing_id =
      sha256_digest_text(std::string_view(reinterpret_cast<const char*>(transcript.data()), transcript.size()));
  return derivation;
}

Bytes seal_session_frame(KeyView key, std::uint8_t plane, std::uint64_t epoch, std::uint64_t seq,
                         std::span<const std::uint8_t> payload) {
  // Offsets are version 0, plane 1, epoch 2 to 9, seq 10 to 17, tag 18 to 33, and payload from 34.
  Bytes frame(kFrameOverhead + payload.size());
  frame[0] = kFrameVersion;
  frame[1] = plane;
  for (std::size_t i = 0; i < 8; ++i) {
    // Big-endian: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0 and stores the
    // lowest.
    frame[2 + i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
    frame[10 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  }
  // The tag covers the header, so version, plane, epoch and seq must be in place before this call.
  // The payload is then copied unchanged.
  const FrameTag tag = session_frame_mac(key, std::span(frame).first(kFrameHeaderBytes), payload);
  std::copy(tag.begin(), tag.end(), frame.begin() + kFrameHeaderBytes);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameOverhead);
  return frame;
}

void zeroize_session_keys(Key32& first, Key32& second) noexcept {
  first.wipe();
  second.wipe();
}

}  // namespace palisor::companion_crypto

// The two records a phone bundle carries besides its journal and clips: "manifest.json" (the
// token and the members with their sizes and digests) and "envelope.json" (one plane-2 session
// frame whose payload binds the token to the digest of the exact manifest bytes), with their
// readers and the envelope check. Pure functions on owned values, any thread.
#pragma once

#include "companion_crypto/session_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::bundle_transfer {

inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr std::size_t kMaxEnvelopeBytes = 65536;

struct BundleMember {
  std::string id;
  std::string kind;  // the phone's; carried unchanged
  std::uint64_t size = 0;
  std::string sha256;  // digest text, compared byte for byte
  friend bool operator==(const BundleMember&, const BundleMember&) = default;
};

struct BundleManifest {
  std::uint8_t v = 0;  // passed on, not acted on
  std::string token;
  std::vector<BundleMember> members;
  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};

struct BundleEnvelopePayload {
  std::uint8_t v = 0;
  std::string token;
  std::string manifest_sha256;
  std::uint64_t sealed_at = 0;  // the phone's; not acted on
  friend bool operator==(const BundleEnvelopePayload&, const BundleEnvelopePayload&) = default;
};

struct BundleEnvelopeError {
  enum class Kind : std::uint8_t { Missing, Open, TokenMismatch, ManifestShaMismatch, Malformed };
  Kind kind;
  std::string text;  // Open and Malformed

  // "envelope_invalid: …".
  std::string display() const;
  friend bool operator==(const BundleEnvelopeError&, const BundleEnvelopeError&) = default;
};

// Reads the bytes of "manifest.json": one JSON value, each record an object (known keys required
// and once, others skipped) or an array of exactly its fields in order. Bytes over 1 MiB are
// refused before reading. Errors end with " at line {} column {}".
std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view bytes);

// In order: the envelope over 64 KiB (Open); the frame under `key` with plane 2, epoch 0 and
// sequence number 0 (Open with the frame error's debug text); the payload's reading (Malformed);
// "v" 2 (Malformed "unsupported v {}"); the token (TokenMismatch); the digest text of the manifest
// bytes (ManifestShaMismatch). Success returns the payload.
std::expected<BundleEnvelopePayload, BundleEnvelopeError> check_bundle_envelope(companion_crypto::FrameKey key,
                                                                               std::string_view expected_token,
                                                                               std::string_view manifest_bytes,
                                                                               std::string_view envelope_bytes);

}  // namespace palisor::bundle_transfer

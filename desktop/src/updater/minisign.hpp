// minisign public keys and signatures, verified with OpenSSL's Ed25519: the prehashed form "ED"
// (the signature covers the BLAKE2b-512 digest of the file) and the legacy form "Ed" (it covers
// the file itself), the key ID that ties a signature to its key, and the global signature over
// the signature and its trusted comment. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key of a minisign key line (Base64 of "Ed", the key ID and the Ed25519 key); the fault.
std::expected<MinisignPublicKey, std::string> parse_public_key_line(std::string_view line);

// The key of the updater setting: one line of Base64 of the whole public-key file (its untrusted
// comment line, then its key line); the fault.
std::expected<MinisignPublicKey, std::string> parse_public_key_setting(std::string_view setting);

// The four lines of a signature file (untrusted comment, signature, trusted comment, global
// signature; the last line feed optional); the fault.
std::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text);

// Checks the signature of `message` under the key, then the global signature over the trusted
// comment; the reason of a refusal.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::string_view message);

}  // namespace palisor::updater

// The building blocks under the companion constructions, through OpenSSL's EVP_MAC ("HMAC") and
// EVP_KDF ("HKDF", extraction): HMAC-SHA-256 over data given in two pieces, and the two halves of
// HKDF-SHA-256 (RFC 5869). Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace palisor::companion_crypto {

// HMAC-SHA-256 keyed with `key` over `first` followed by `second`, written to `out`.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                 std::span<const std::uint8_t> second, std::span<std::uint8_t, 32> out);

// HKDF-Extract: the 32-byte pseudorandom key of `salt` and the input key material.
void hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                         std::span<std::uint8_t, 32> prk);

// HKDF-Expand of `prk` with info = `info_label` followed by `info_data`, filling `out` (at most
// 8,160 bytes).
void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info_label,
                        std::span<const std::uint8_t> info_data, std::span<std::uint8_t> out);

}  // namespace palisor::companion_crypto

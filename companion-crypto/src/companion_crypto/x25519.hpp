// X25519 (RFC 7748) through OpenSSL's EVP_PKEY_X25519: a key pair from 32 random bytes (OpenSSL's
// RAND_bytes unless the caller injects a source) and the shared secret with a peer's public key.
// Any thread.
#pragma once

#include "companion_crypto/secret_bytes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace palisor::companion_crypto {

using PublicKey = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  SecretBytes<32> private_key;
  PublicKey public_key{};
};

// Fills the span with random bytes; false when no randomness is to be had.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

enum class X25519Error : std::uint8_t {
  NoRandomness,      // the random source failed
  ZeroSharedSecret,  // the peer's key is of small order: the result would be all zeros
};

// A fresh key pair; the private key's bytes come from `random` (OpenSSL's RAND_bytes when empty).
std::expected<X25519KeyPair, X25519Error> x25519_generate(const RandomSource& random = {});
// The key pair of the given private key (clamped by X25519 itself).
X25519KeyPair x25519_from_private(std::span<const std::uint8_t, 32> private_key);
// The shared secret of our private key and the peer's public key; OpenSSL's refusal of the
// all-zero result is ZeroSharedSecret.
std::expected<SecretBytes<32>, X25519Error> x25519_derive(const SecretBytes<32>& private_key,
                                                          std::span<const std::uint8_t, 32> peer_public);

}  // namespace palisor::companion_crypto

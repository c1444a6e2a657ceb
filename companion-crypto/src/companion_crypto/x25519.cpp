/*
 * Makes X25519 key pairs and derives shared secrets, with each OpenSSL object held by a unique_ptr
 * that frees it on return and on throw. Generation fills a seed and hands it to the same function
 * that builds a pair from a given private key, so both routes compute the public key alike.
 * Outcomes a caller can meet, no randomness or a refused secret, come back as X25519Error, while
 * failures of OpenSSL's setup throw std::runtime_error. Secret bytes stay in SecretBytes, whose
 * destructor wipes them on every path.
 */
#include "companion_crypto/x25519.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey private_pkey(std::span<const std::uint8_t, 32> bytes) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  if (!key) throw std::runtime_error("X25519 key setup failed");  // only on allocation failure
  return key;
}

}  // namespace

X25519KeyPair x25519_from_private(std::span<const std::uint8_t, 32> private_key) {
  X25519KeyPair pair;
  pair.private_key.assign(private_key);
  const Pkey key = private_pkey(private_key);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check against 32 afterwards.
  std::size_t length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("X25519 public key failed");
  }
  return pair;
}

std::expected<X25519KeyPair, X25519Error> x25519_generate(const RandomSource& random) {
  SecretBytes<32> seed;
  // An empty std::function tests false, which selects RAND_bytes; that call reports success as
  // exactly 1, so any other answer counts as a failure.
  const bool filled = random ? random(seed.writable())
                             : RAND_bytes(seed.data(), static_cast<int>(seed.size)) == 1;
  if (!filled) return std::unexpected(X25519Error::NoRandomness);
  // The pair takes its own copy of the seed, and the local one is wiped when it goes out of scope.
  return x25519_from_private(seed.view());
}

std::expected<SecretBytes<32>, X25519Error> x25519_derive(const SecretBytes<32>& private_key,
                                                          std::span<const std::uint8_t, 32> peer_public) {
  const Pkey ours = private_pkey(private_key.view());
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(EVP_PKEY_CTX_new(ours.get(), nullptr));
  // `ours` needs no test, as private_pkey throws rather than return null.
  if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1) {
    throw std::runtime_error("X25519 setup failed");  // only on allocation failure
  }
  SecretBytes<32> shared;
  std::size_t length = shared.size;
  // Every 32-byte public key is accepted; OpenSSL refuses to answer an all-zero secret.
  if (EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size) {
    // The chain above stops at its first failing step; whatever was written to `shared` by then is
    // wiped by its destructor.
    return std::unexpected(X25519Error::ZeroSharedSecret);
  }
  return shared;
}

}  // namespace palisor::companion_crypto

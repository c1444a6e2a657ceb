/*
 * Drives OpenSSL's ChaCha20-Poly1305 for sealing and opening, piecewise through two classes that
 * own a cipher context and whole through functions built on them. The constructor takes key, nonce
 * and associated data, update takes the message in order, and finish yields or checks the tag; the
 * calls must keep that order, and a nonce must not serve two messages under one key. Both
 * whole-message opens decrypt first and learn the tag's verdict last, so on refusal they wipe what
 * was written. Cipher failures throw, while a wrong tag is an ordinary result.
 */
#include "companion_crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Returns a context that is keyed but has seen no data. The unique_ptr frees it if setup throws;
// the class constructors then release it into their raw pointer and own it from there.
CipherContext start(bool encrypt, std::span<const std::uint8_t, kAeadKeyBytes> key,
                    std::span<const std::uint8_t, kAeadNonceBytes> nonce) {
  CipherContext context(EVP_CIPHER_CTX_new());
  // The 12-byte nonce is the cipher's default IV length.
  if (!context || EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(),
                                    encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 setup failed");  // only on allocation failure
  }
  return context;
}

// Feeds `in` through the cipher in pieces OpenSSL's int lengths can carry; `out` null for AAD.
bool update_pieces(EVP_CIPHER_CTX* context, std::uint8_t* out, std::span<const std::uint8_t> in) {
  // 2^30 fits an int, whose largest value is 2^31 - 1. An input of 2.5 GiB goes in as pieces of 1,
  // 1 and 0.5 GiB; an empty input makes no call and succeeds.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    const int length = static_cast<int>(std::min(kPiece, in.size() - at));
    int written = 0;
    // A null output is how OpenSSL is told that the bytes are associated data, so the null is
    // passed on unchanged and never offset by `at`.
    if (EVP_CipherUpdate(context, out ? out + at : nullptr, &written, in.data() + at, length) != 1) return false;
  }
  return true;
}

// Decrypts ciphertext-and-tag into `out` (which may be the ciphertext itself); false when the tag
// does not verify. `sealed` holds at least the tag.
bool open_into(std::span<const std::uint8_t, kAeadKeyBytes> key, std::span<const std::uint8_t, kAeadNonceBytes> nonce,
               std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  // The subtraction is unsigned and would wrap for an input shorter than the tag, which is why
  // both callers check the size first. With 48 bytes, the first 32 are ciphertext and the last 16
  // the tag.
  const std::size_t length = sealed.size() - kAeadTagBytes;
  AeadOpener opener(key, nonce, associated_data);
  opener.update(sealed.first(length), out);
  return opener.finish(std::span<const std::uint8_t, kAeadTagBytes>(sealed.subspan(length)));
}

}  // namespace

// Associated data must go in before the first message byte. A destructor does not run for an
// object whose constructor throws, so the failure branch frees the context itself.
AeadSealer::AeadSealer(std::span<const std::uint8_t, kAeadKeyBytes> key,
                       std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                       std::span<const std::uint8_t> associated_data)
    : context_(start(true, key, nonce).release()) {
  if (!update_pieces(static_cast<EVP_CIPHER_CTX*>(context_), nullptr, associated_data)) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
  }
}

AeadSealer::~AeadSealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

// The keystream position and the running tag live in the context, so pieces may be split at any
// length as long as their order is kept.
void AeadSealer::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!update_pieces(static_cast<EVP_CIPHER_CTX*>(context_), out, in)) {
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
  }
}

void AeadSealer::finish(std::span<std::uint8_t, kAeadTagBytes> tag) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  int written = 0;
  // The tag exists once the final call has closed the message, so it must be fetched second. The
  // final call writes no ciphertext for this stream cipher; `tag` merely serves as its output
  // pointer until the real tag fills it.
  if (EVP_CipherFinal_ex(context, tag.data(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, tag.data()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
  }
}

AeadOpener::AeadOpener(std::span<const std::uint8_t, kAeadKeyBytes> key,
                       std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                       std::span<const std::uint8_t> associated_data)
    : context_(start(false, key, nonce).release()) {
  if (!update_pieces(static_cast<EVP_CIPHER_CTX*>(context_), nullptr, associated_data)) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
    throw std::runtime_error("ChaCha20-Poly1305 opening failed");
  }
}

AeadOpener::~AeadOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

// Plaintext reaches `out` here, before the tag has been checked.
void AeadOpener::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!update_pieces(static_cast<EVP_CIPHER_CTX*>(context_), out, in)) {
    throw std::runtime_error("ChaCha20-Poly1305 opening failed");
  }
}

// The expected tag must be set before the final call, which does the comparison. A mismatch is
// answered as false; failing to hand over the tag throws. The const_cast is there because the
// control call takes a non-const pointer.
bool AeadOpener::finish(std::span<const std::uint8_t, kAeadTagBytes> tag) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes, const_cast<std::uint8_t*>(tag.data())) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 opening failed");
  }
  // Nothing is left to write: the stream cipher answered every byte in update.
  std::uint8_t rest[1];
  int written = 0;
  return EVP_CipherFinal_ex(context, rest, &written) == 1;
}

std::vector<std::uint8_t> aead_seal(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                    std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<const std::uint8_t> plaintext) {
  // One buffer holds both parts: 100 bytes of plaintext give 116, with the tag written at offset
  // 100.
  std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagBytes);
  AeadSealer sealer(key, nonce, associated_data);
  sealer.update(plaintext, sealed.data());
  sealer.finish(std::span<std::uint8_t, kAeadTagBytes>(sealed.data() + plaintext.size(), kAeadTagBytes));
  return sealed;
}

std::expected<std::vector<std::uint8_t>, std::string> aead_open(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                                                std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                                                std::span<const std::uint8_t> associated_data,
                                                                std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAeadTagBytes) return std::unexpected(std::string("authentication failed"));
  std::vector<std::uint8_t> plain(sealed.size() - kAeadTagBytes);
  if (!open_into(key, nonce, associated_data, sealed, plain.data())) {
    // The buffer already holds decrypted bytes when the tag is refused, so they are erased before
    // the vector gives its memory back.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("authentication failed"));
  }
  return plain;
}

std::expected<std::size_t, std::string> aead_open_in_place(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                                           std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                                           std::span<const std::uint8_t> associated_data,
                                                           std::span<std::uint8_t> sealed) {
  if (sealed.size() < kAeadTagBytes) return std::unexpected(std::string("authentication failed"));
  const std::size_t length = sealed.size() - kAeadTagBytes;
  // Input and output start at the same address, which works because each byte is replaced by one
  // byte. The tag lies beyond the written range and is still intact when finish reads it.
  if (!open_into(key, nonce, associated_data, sealed, sealed.data())) {
    OPENSSL_cleanse(sealed.data(), length);
    return std::unexpected(std::string("authentication failed"));
  }
  return length;
}

}  // namespace palisor::companion_crypto

// ChaCha20-Poly1305 (RFC 8439) through OpenSSL's EVP_chacha20_poly1305: 32-byte key, 12-byte
// nonce, associated data, the 16-byte tag appended to the ciphertext. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace palisor::companion_crypto {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// Ciphertext followed by the tag: plaintext.size() + 16 bytes.
std::vector<std::uint8_t> aead_seal(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                    std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<const std::uint8_t> plaintext);

// A seal made piece by piece: the ciphertexts of the pieces in order, then the tag, are the bytes
// aead_seal gives for the whole message, without holding it whole.
class AeadSealer {
 public:
  AeadSealer(std::span<const std::uint8_t, kAeadKeyBytes> key, std::span<const std::uint8_t, kAeadNonceBytes> nonce,
             std::span<const std::uint8_t> associated_data);
  ~AeadSealer();
  AeadSealer(const AeadSealer&) = delete;
  AeadSealer& operator=(const AeadSealer&) = delete;

  // Encrypts the next piece into `out` (in.size() bytes; `out` may be in.data() itself).
  void update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // After the last piece: the 16-byte tag.
  void finish(std::span<std::uint8_t, kAeadTagBytes> tag);

 private:
  void* context_;  // EVP_CIPHER_CTX
};

// An open made piece by piece: the pieces of ciphertext in order decrypt to the plaintext, and
// finish says whether the tag verifies. Nothing decrypted may be trusted before finish answers
// true; on false the caller wipes what it decrypted.
class AeadOpener {
 public:
  AeadOpener(std::span<const std::uint8_t, kAeadKeyBytes> key, std::span<const std::uint8_t, kAeadNonceBytes> nonce,
             std::span<const std::uint8_t> associated_data);
  ~AeadOpener();
  AeadOpener(const AeadOpener&) = delete;
  AeadOpener& operator=(const AeadOpener&) = delete;

  // Decrypts the next piece into `out` (in.size() bytes; `out` may be in.data() itself).
  void update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // After the last piece: true when `tag` is the message's tag.
  bool finish(std::span<const std::uint8_t, kAeadTagBytes> tag);

 private:
  void* context_;  // EVP_CIPHER_CTX
};

// The plaintext of ciphertext-and-tag, or "authentication failed" (also for input shorter than the
// tag); nothing of a refused input is returned.
std::expected<std::vector<std::uint8_t>, std::string> aead_open(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                                                std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                                                std::span<const std::uint8_t> associated_data,
                                                                std::span<const std::uint8_t> sealed);

// aead_open where the bytes lie: the plaintext replaces the ciphertext at the start of `sealed`
// (the tag stays behind it) and its length is returned, so a large member needs no second buffer.
// On "authentication failed" the bytes written are wiped.
std::expected<std::size_t, std::string> aead_open_in_place(std::span<const std::uint8_t, kAeadKeyBytes> key,
                                                           std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                                           std::span<const std::uint8_t> associated_data,
                                                           std::span<std::uint8_t> sealed);

}  // namespace palisor::companion_crypto

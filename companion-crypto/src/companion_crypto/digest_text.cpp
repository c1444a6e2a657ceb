/*
 * Hashes a byte string with SHA-256 in a single OpenSSL call and spells the digest as hexadecimal
 * text, throwing if the hash fails.
 */
#include "companion_crypto/digest_text.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace palisor::companion_crypto {

std::string sha256_digest_text(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");  // only when OpenSSL cannot allocate
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of a byte comes first: 0xAF at index 0 becomes 'a' then 'f'.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace palisor::companion_crypto

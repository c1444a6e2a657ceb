/*
 * Wraps one OpenSSL digest context per instance: the constructor makes and starts it, update feeds
 * it, and finish_bytes ends it, with finish spelling those bytes as text. A step that OpenSSL
 * reports as failed throws through sha256_failed.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace palisor {
namespace {

// Only when OpenSSL cannot allocate.
[[noreturn]] void sha256_failed() { throw std::runtime_error("SHA-256 failed"); }

EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) sha256_failed();
  if (EVP_DigestInit_ex(evp(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(evp(context_));
    sha256_failed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(evp(context_)); }

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(evp(context_), piece.data(), piece.size()) != 1) sha256_failed();
}

std::array<std::uint8_t, 32> Sha256::finish_bytes() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(evp(context_), digest.data(), &length) != 1 || length != digest.size()) sha256_failed();
  return digest;
}

std::string Sha256::finish() {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::array<std::uint8_t, 32> digest = finish_bytes();
  std::string text(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: byte 0xA7 gives "a7".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace palisor

#include "companion_crypto/digest_text.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

// Only when OpenSSL cannot allocate.
[[noreturn]] void sha256_failed() { throw std::runtime_error("SHA-256 failed"); }

std::string hex_text(const std::array<std::uint8_t, 32>& digest) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string sha256_digest_text(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    sha256_failed();
  }
  return hex_text(digest);
}

Sha256Text::Sha256Text() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) sha256_failed();
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    sha256_failed();
  }
}

Sha256Text::~Sha256Text() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Text::update(std::string_view piece) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), piece.data(), piece.size()) != 1) sha256_failed();
}

std::array<std::uint8_t, 32> Sha256Text::finish_bytes() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1 || length != digest.size()) {
    sha256_failed();
  }
  return digest;
}

std::string Sha256Text::finish() { return hex_text(finish_bytes()); }

}  // namespace palisor::companion_crypto

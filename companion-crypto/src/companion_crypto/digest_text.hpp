// SHA-256: the digest text of the companion records (64 lowercase hexadecimal characters,
// compared as text), whole or fed in pieces, and the streaming digest the rest of the program
// takes of its files. sha256_digest_text is a pure function, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace palisor::companion_crypto {

std::string sha256_digest_text(std::string_view bytes);

// The same digest text taken over pieces fed in order; one instance per message, one thread at a time.
class Sha256Text {
 public:
  Sha256Text();
  ~Sha256Text();
  Sha256Text(const Sha256Text&) = delete;
  Sha256Text& operator=(const Sha256Text&) = delete;

  void update(std::string_view piece);
  // The digest text of every piece so far; the instance is spent.
  std::string finish();
  // The same digest as its 32 bytes, for callers that compare digests rather than texts.
  std::array<std::uint8_t, 32> finish_bytes();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace palisor::companion_crypto

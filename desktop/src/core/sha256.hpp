// The streaming SHA-256 of the program's files and byte streams (model and voice-model downloads,
// staged restore sources, bundle members and landed clips): pieces fed in order give the digest as
// its 64 lowercase hexadecimal characters or as its 32 bytes. One instance per message, used by one
// thread at a time; any thread may make one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace palisor {

class Sha256 {
 public:
  // Throws std::runtime_error only when OpenSSL cannot allocate its context, as every step below.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece of the message.
  void update(std::string_view piece);
  // The digest of every piece so far as lowercase hexadecimal text; the instance is spent.
  std::string finish();
  // The same digest as its 32 bytes, for callers that compare digests rather than texts; the
  // instance is spent.
  std::array<std::uint8_t, 32> finish_bytes();

 private:
  void* context_;  // EVP_MD_CTX, owned
};

}  // namespace palisor

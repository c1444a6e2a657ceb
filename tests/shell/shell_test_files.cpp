/*
 * Reads a file whole and turns bytes into a quoted hash source, so that a test can pass the first
 * result to the second.
 */
#include "shell_test_files.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

namespace palisor::testing {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // Only the 32 bytes SHA-256 fills are encoded, not the larger buffer.
  return "'sha256-" + base64::encode(std::span<const std::uint8_t>(digest, size)) + "'";
}

}  // namespace palisor::testing

// Helpers of the shell's tests: a file's bytes and the SHA-256 hash source of bytes, computed
// with OpenSSL independently of the table's generator.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::testing {

std::string file_bytes(const std::filesystem::path& path);
// "'sha256-" + standard Base64 of the digest + "'".
std::string sha256_source(std::string_view bytes);

}  // namespace palisor::testing

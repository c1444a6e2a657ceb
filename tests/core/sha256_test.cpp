// The streaming SHA-256: the FIPS 180-2 known answers as text and as bytes, whatever the cuts
// between the pieces (inside and across 64-byte blocks, empty pieces).
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace palisor {
namespace {

std::string sha256_bytes_as_hex(const std::array<std::uint8_t, 32>& bytes) {
  std::string text;
  // Two hex digits and the terminating null that snprintf writes. The `%02x` keeps a leading zero,
  // so 32 bytes always give 64 characters.
  char pair[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(Sha256Test, KnownAnswersInAnyPiecesAsTextAndAsBytes) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Shortens the trace, so a failure does not print the million-character message.
    SCOPED_TRACE(c.message.substr(0, 16));
    // Cuts are ascending offsets into the message, not piece lengths: {63, 64, 65} feeds 63, 1 and
    // 1 bytes, then the rest. {0, 0} feeds two empty pieces first.
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{}, {0, 0}, {1}, {63, 64, 65}, {3, 56, 999'999}}) {
      Sha256 as_text;
      Sha256 as_bytes;
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        // Offsets past the end are clamped, so one list serves every message: for "abc", {63, 64,
        // 65} becomes one piece of 3 bytes and two empty ones.
        const std::size_t end = std::min(cut, c.message.size());
        if (end < at) continue;
        as_text.update(std::string_view(c.message).substr(at, end - at));
        as_bytes.update(std::string_view(c.message).substr(at, end - at));
        at = end;
      }
      // Feeds what follows the last cut, which is the whole message when there are no cuts and may
      // be empty.
      as_text.update(std::string_view(c.message).substr(at));
      as_bytes.update(std::string_view(c.message).substr(at));
      EXPECT_EQ(as_text.finish(), c.digest);
      EXPECT_EQ(sha256_bytes_as_hex(as_bytes.finish_bytes()), c.digest);
    }
  }
}

}  // namespace
}  // namespace palisor

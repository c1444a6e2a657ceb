// The one UTF-8 encoder, at the edges of each length: one to four bytes, the surrogates and what
// lies above U+10FFFF refused with nothing written; what it writes is what the checks accept.
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace palisor::utf8 {
namespace {

struct EncoderCase {
  std::uint32_t code_point;
  std::string bytes;  // empty: refused
};

TEST(Utf8EncoderTest, WritesEachCodePointInItsShortestFormAndRefusesTheRest) {
  const EncoderCase cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, ""},
      {0xDBFF, ""},
      {0xDC00, ""},
      {0xDFFF, ""},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {kMaxCodePoint, "\xF4\x8F\xBF\xBF"},
      {kMaxCodePoint + 1, ""},
      {0xFFFFFFFF, ""},
  };
  for (const EncoderCase& row : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << row.code_point);
    EXPECT_EQ(encoded_length(row.code_point), row.bytes.size());
    char written[kMaxEncodedLength] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(encode(row.code_point, written), row.bytes.size());
    EXPECT_EQ(std::string(written, row.bytes.size()), row.bytes);
    std::string text = "<";
    EXPECT_EQ(append(text, row.code_point), !row.bytes.empty());
    EXPECT_EQ(text, "<" + row.bytes);
    if (row.bytes.empty()) {
      EXPECT_EQ(written[0], 'x') << "nothing is written for a refused code point";
      continue;
    }
    EXPECT_TRUE(is_valid(row.bytes));
    const Sequence read = first_sequence(row.bytes);
    EXPECT_TRUE(read.well_formed);
    EXPECT_EQ(read.length, row.bytes.size());
  }
}

}  // namespace
}  // namespace palisor::utf8

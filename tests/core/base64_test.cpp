/*
 * Checks that the Base64 codec is strict: one byte sequence has one accepted text. The round trips
 * compare encoding and decoding with fixed pairs and then over a run of lengths. The refusal table
 * pins which fault is reported and where, and the last test checks the sentence built from a fault
 * and the text it came from. Decoding returns either bytes or an error, so each test asserts which
 * one it holds before reading the error.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace palisor::base64 {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\x00\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
  // 7 shares no factor with 256, so each run of 256 bytes passes through every byte value. The
  // length, 769, leaves one byte over after the groups of three, so the text ends in two padding
  // signs.
  std::vector<std::uint8_t> all(256 * 3 + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  std::string appended = "x";
  encode_append(appended, all);
  EXPECT_EQ(appended, "x" + encode(all));
  EXPECT_EQ(decode(encode(all)).value(), all);
  // Every length up to past the short-string capacity and its first growths: exactly four
  // symbols per started group, then the same bytes back.
  for (std::size_t n = 0; n <= 100; ++n) {
    const std::span<const std::uint8_t> some(all.data(), n);
    const std::string text = encode(some);
    // Integer division rounds the byte count up to whole groups of three: 4 bytes give 6 / 3 = 2
    // groups and 8 symbols, and 0 bytes give none.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(decode(text).value(), std::vector<std::uint8_t>(some.begin(), some.end())) << n;
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // The number in each error is the text length for a Length fault and an offset for the others.
  // Length is checked first, so a trailing newline counts as length 5 and not as a bad symbol.
  // TrailingBits points at the last symbol before the padding: "h" has the value 33, whose low
  // four bits are not zero, while "Zg==" is the accepted text for the same byte.
  const std::vector<std::pair<std::string, DecodeError>> cases = {
      {"Zg", {DecodeFault::Length, 2}},
      {"Zg=", {DecodeFault::Length, 3}},
      {"Zm9vY", {DecodeFault::Length, 5}},
      {"Zm9v\n", {DecodeFault::Length, 5}},
      {"Zm 9", {DecodeFault::Symbol, 2}},
      {"Zm-9", {DecodeFault::Symbol, 2}},  // the URL-safe alphabet is another alphabet
      {"Zm_9", {DecodeFault::Symbol, 2}},
      {"Zg==Zm8=", {DecodeFault::Symbol, 2}},  // padding inside the text
      {"Z===", {DecodeFault::Padding, 1}},
      {"====", {DecodeFault::Padding, 0}},
      {"Zg=v", {DecodeFault::Padding, 2}},
      {"Z=m=", {DecodeFault::Padding, 1}},
      {"Zh==", {DecodeFault::TrailingBits, 1}},
      {"Zm9=", {DecodeFault::TrailingBits, 2}},
      {"Zm8/Zm+=", {DecodeFault::TrailingBits, 6}},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text << ": " << decoded.error().text();
  }
  EXPECT_EQ(DecodeError({DecodeFault::Length, 22}).text(), "length 22 is not a multiple of 4");
  EXPECT_EQ(DecodeError({DecodeFault::Symbol, 3}).text(), "invalid symbol at offset 3");
  EXPECT_EQ(DecodeError({DecodeFault::Padding, 1}).text(), "invalid padding at offset 1");
  EXPECT_EQ(DecodeError({DecodeFault::TrailingBits, 21}).text(), "non-zero trailing bits at offset 21");
}

// The error holds only a position, so the text has to be passed again to name the byte there. The
// byte is given as a decimal number: 32 is the space, 61 the padding sign, 104 "h" and 43 "+".
TEST(Base64, DescribesFaultsByTheOffendingByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v\n", "Invalid input length: 5"},
      {"Zm9", "Invalid input length: 3"},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zg==Zm8=", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm8/Zm+=", "Invalid last symbol 43, offset 6."},
  };
  for (const auto& [text, sentence] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(described(decoded.error(), text), sentence) << text;
  }
}

}  // namespace
}  // namespace palisor::base64

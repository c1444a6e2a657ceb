/*
 * Builds one value twice, through CompactWriter's chained calls and as an OrderedJson tree, and
 * requires both texts to be byte for byte the same. The searches that follow pin single escapes by
 * their literal text, so they also fail when both writers go wrong in the same way.
 */
#include "companion/protocol/compact_writer.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::companion {
namespace {

// The writer's bytes are those of core's write_json for the same value.
TEST(CompactWriter, WritesTheSameBytesAsTheJsonWriter) {
  std::string every_byte;
  // Zero is left out here and appended last, so that the closing quote follows it directly and the
  // last search can match the two together.
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  every_byte += "\xC3\xA9/\xE2\x80\xA8\xF0\x9F\x98\x80";
  every_byte.push_back('\0');

  CompactWriter writer(8);
  writer.begin_object()
      .key("v").unsigned_integer(2)
      .key("text").string(every_byte)
      .key("list").begin_array().signed_integer(-9223372036854775807 - 1).boolean(true).null().begin_object().end_object()
      .begin_array().end_array().unsigned_integer(18446744073709551615u).end_array()
      .key("k\"\n").boolean(false)
      .end_object();

  OrderedJson same = OrderedJson::object();
  same["v"] = 2;
  same["text"] = every_byte;
  same["list"] = OrderedJson::array(
      {OrderedJson(-9223372036854775807 - 1), true, nullptr, OrderedJson::object(), OrderedJson::array(), OrderedJson(18446744073709551615u)});
  same["k\"\n"] = false;
  EXPECT_EQ(writer.text(), write_json(same));
  EXPECT_NE(writer.text().find(R"(\u0001\u0002)"), std::string::npos);
  EXPECT_NE(writer.text().find(R"(\b\t\n\u000b\f\r\u000e)"), std::string::npos);
  EXPECT_NE(writer.text().find("\x7F"), std::string::npos);
  EXPECT_NE(writer.text().find(R"(\u0000")"), std::string::npos);
}

}  // namespace
}  // namespace palisor::companion

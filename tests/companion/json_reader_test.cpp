#include "companion/protocol/json_reader.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::companion {
namespace {

constexpr JsonLimits kLimits{1024, 8};

TEST(CompanionJsonReader, KeepsMembersInOrderWithRepeatsAndNumbersAsWritten) {
  const std::string text = R"({"b":1,"a":[true,null,"x\u00e9"],"b":{"z":-3,"y":1.50,"y":2e1},"n":18446744073709551616})";
  auto value = read_json_value(text, kLimits);
  ASSERT_TRUE(value.has_value()) << value.error();
  const JsonObject& members = value->object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[0].value.number().kind, JsonNumber::Class::Unsigned);
  const JsonArray& array = members[1].value.array();
  EXPECT_TRUE(array[0].boolean());
  EXPECT_TRUE(array[1].is_null());
  EXPECT_EQ(array[2].string(), "x\xC3\xA9");
  const JsonObject& inner = members[2].value.object();
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0].value.number().kind, JsonNumber::Class::Negative);
  EXPECT_EQ(inner[0].value.number().text(), "-3");
  EXPECT_EQ(inner[1].value.number().kind, JsonNumber::Class::Fraction);
  EXPECT_EQ(inner[1].value.number().text(), "1.50");
  EXPECT_EQ(inner[2].value.number().text(), "2e1");
  EXPECT_EQ(members[3].value.number().kind, JsonNumber::Class::OutOfRange);
  EXPECT_EQ(members[3].value.number().text(), "18446744073709551616");

  // Tokens locate values and keys in the text on demand.
  EXPECT_EQ(json_token_offset(text, inner[1].value.token()), text.find("1.50"));
  EXPECT_EQ(json_token_offset(text, members[3].key_token), text.find("\"n\""));
  EXPECT_EQ(json_token_offset(text, array[2].token()), text.find("\"x"));
}

TEST(CompanionJsonReader, RefusesWhatIsNotOneStrictDocument) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "message is empty"},
      {"\xEF\xBB\xBF{}", "message starts with a byte order mark"},
      {"{} {}", "trailing characters"},
      {"[1] x", "trailing characters"},
      {std::string(9, '[') + std::string(9, ']'), "message nests deeper than 8 levels"},
      {std::string(1025, ' '), "message is longer than 1024 bytes"},
      {"{\"a\":1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1, column 8"},
      {"[1,\n2", "syntax error while parsing array - unexpected end of input; expected ']' at line 2, column 2"},
  };
  for (const Case& c : cases) {
    auto value = read_json_value(c.text, kLimits);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
  EXPECT_TRUE(read_json_value(std::string(8, '[') + std::string(8, ']'), kLimits).has_value());
  EXPECT_TRUE(read_json_value(std::string(1020, ' ') + "null", kLimits).has_value());
}

// The sink sees each top-level member as it ends and can stop the reading at a key.
TEST(CompanionJsonReader, HandsTopLevelMembersToTheSinkInOrder) {
  struct Sink final : JsonObjectSink {
    std::vector<std::string> seen;
    std::expected<void, std::string> key(const std::string& key) override {
      seen.push_back("key " + key);
      if (key == "stop") return std::unexpected(std::string("stopped at key"));
      return {};
    }
    std::expected<void, std::string> member(JsonMember&& member) override {
      seen.push_back("member " + member.key + " " + std::to_string(static_cast<int>(member.value.type())));
      return {};
    }
    std::expected<void, std::string> end() override {
      seen.push_back("end");
      return {};
    }
  };
  Sink sink;
  ASSERT_TRUE(read_json_object(R"({"a":{"k":[1]},"a":null})", kLimits, sink).has_value());
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"key a", "member a 5", "key a", "member a 0", "end"}));

  Sink stopping;
  auto read = read_json_object(R"({"a":1,"stop":oops})", kLimits, stopping);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "stopped at key");

  Sink after_end;
  EXPECT_EQ(read_json_object(R"({"a":1}])", kLimits, after_end).error(), "trailing characters");
  EXPECT_EQ(after_end.seen.back(), "end");
}

}  // namespace
}  // namespace palisor::companion

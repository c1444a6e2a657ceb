/*
 * Pins down how strictly JSON text is read, from the generic value reader up to four readers built
 * for particular records. The first tests read whole values under small limits and compare order,
 * number text and exact error strings. The next one streams an object's top-level members into a
 * recording sink, where the order of callbacks is the result. The last one wraps each record
 * reader in one function shape, so that the same set of tails can be run against all of them.
 */
#include "companion/protocol/json_reader.hpp"

#include "bundle_transfer/bundle_records.hpp"
#include "companion/pairing_store.hpp"
#include "companion/protocol/command.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/digest_text.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace palisor::companion {
namespace {

constexpr JsonLimits kLimits{1024, 8};

// The members are checked by position, not looked up by key, because both "b" entries and both "y"
// entries must survive. A reader that merged repeats would give three outer members instead of
// four.
TEST(CompanionJsonReader, KeepsMembersInOrderWithRepeatsAndNumbersAsWritten) {
  // The last number is 2^64, one more than an unsigned 64-bit integer can hold. It must come back
  // as OutOfRange with all its digits, not wrapped or rounded.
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
  // A string's token starts at its opening quote, so the search text includes the quote.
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
  // Both limits are inclusive: eight nested arrays pass where nine fail, and 1020 spaces plus the
  // four bytes of null make exactly 1024.
  EXPECT_TRUE(read_json_value(std::string(8, '[') + std::string(8, ']'), kLimits).has_value());
  EXPECT_TRUE(read_json_value(std::string(1020, ' ') + "null", kLimits).has_value());
}

// The sink sees each top-level member as it ends and can stop the reading at a key.
TEST(CompanionJsonReader, HandsTopLevelMembersToTheSinkInOrder) {
  struct Sink final : JsonObjectSink {
    std::vector<std::string> seen;
    // Runs before the member's value is read, so an error returned here ends the reading and
    // becomes the reader's own error.
    std::expected<void, std::string> key(const std::string& key) override {
      seen.push_back("key " + key);
      if (key == "stop") return std::unexpected(std::string("stopped at key"));
      return {};
    }
    std::expected<void, std::string> member(JsonMember&& member) override {
      // Records the type as its enumerator's number, so reordering that enum changes the expected
      // strings below.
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
  // The nested key "k" never reaches the sink; it arrives inside the finished value of "a". The
  // repeated "a" is reported twice.
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"key a", "member a 5", "key a", "member a 0", "end"}));

  Sink stopping;
  // The value oops is not valid JSON. Getting the sink's error instead of a syntax error shows
  // that the value was not parsed first.
  auto read = read_json_object(R"({"a":1,"stop":oops})", kLimits, stopping);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "stopped at key");

  Sink after_end;
  EXPECT_EQ(read_json_object(R"({"a":1}])", kLimits, after_end).error(), "trailing characters");
  // end() runs when the object closes, before the trailing bracket is found. A sink must therefore
  // not take end() as acceptance; only the returned result tells.
  EXPECT_EQ(after_end.seen.back(), "end");
}

// The four strict readers of what the phone hands over or the desktop stores: each takes one
// value and only white space after it. The JSON library reads a NUL byte as the end of its
// input, so a NUL after the value must be refused like any other trailing byte.
TEST(CompanionJsonReader, EveryStrictReaderRefusesANulAndAnythingAfterItsValue) {
  const std::array<std::uint8_t, 32> envelope_key{7};
  const std::string manifest = R"({"v":1,"token":"tok-bundle-01","members":[]})";
  using Reader = std::function<std::optional<std::string>(const std::string&)>;  // the error, or none
  // The explicit lengths keep the NUL bytes. Built from the bare literal, the first two strings
  // would be empty and the third would stop after the newline.
  const std::string tails[] = {std::string("\0", 1), std::string("\0garbage", 8), std::string(" \n\0{}", 5)};
  struct Row {
    const char* reader;
    std::string value;
    Reader read;
    std::vector<std::string> refused;  // for each tail
  };
  const std::string trailing = "json error: trailing characters";
  const std::string envelope_trailing = "envelope_invalid: malformed payload: trailing characters";
  // Each lambda turns its reader's result into an error text or nothing. The expected texts differ
  // because some readers put their own prefix or position around the same "trailing characters".
  const std::vector<Row> rows = {
      {"phone message", R"({"v":2,"cmd":"pair_cancel","reason":"cancelled"})",
       [](const std::string& bytes) -> std::optional<std::string> {
         auto read = parse_command(bytes);
         if (read) return std::nullopt;
         return read.error().display();
       },
       {trailing, trailing, trailing}},
      {"manifest.json", manifest,
       [](const std::string& bytes) -> std::optional<std::string> {
         auto read = bundle_transfer::parse_bundle_manifest(bytes);
         if (read) return std::nullopt;
         return read.error();
       },
       {"trailing characters", "trailing characters", "trailing characters"}},
      {"envelope payload",
       R"({"v":2,"token":"tok-bundle-01","manifest_sha256":")" + companion_crypto::sha256_digest_text(manifest) +
           R"(","sealed_at":1})",
       [&](const std::string& payload) -> std::optional<std::string> {
         // The tail is already part of the payload when it is sealed, so the envelope opens and
         // the refusal comes from parsing the payload. Appending it to the finished frame would
         // test the seal instead.
         const auto frame = companion_crypto::seal_session_frame(
             envelope_key, 2, 0, 0, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
         const std::string envelope(frame.begin(), frame.end());
         auto checked = bundle_transfer::check_bundle_envelope(envelope_key, "tok-bundle-01", manifest, envelope);
         if (checked) return std::nullopt;
         return checked.error().display();
       },
       {envelope_trailing, envelope_trailing, envelope_trailing}},
      // 99 bytes: the NUL stands in column 100, or at the start of the second line.
      {"stored pairing record",
       R"({"k_pair_b64":"AAAA","pairing_id":"p","device_id":"d","device_name":"n","epoch":0,"confirmed":true})",
       [](const std::string& text) -> std::optional<std::string> {
         auto read = read_pairing_record(text);
         if (read) return std::nullopt;
         return read.error();
       },
       {"invalid JSON at line 1, column 100: trailing characters",
        "invalid JSON at line 1, column 100: trailing characters",
        "invalid JSON at line 2, column 1: trailing characters"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reader);
    // The untouched value must be accepted first; otherwise the refusals below could come from a
    // bad sample and not from the tail.
    EXPECT_EQ(row.read(row.value), std::nullopt);
    EXPECT_EQ(row.read(row.value + " \t\r\n"), std::nullopt);
    EXPECT_NE(row.read(row.value + " x"), std::nullopt);
    for (std::size_t i = 0; i < std::size(tails); ++i) {
      // An accepted tail shows up as the word "accepted" in the failure message. Each row needs
      // one refusal per tail, since the index is not checked.
      EXPECT_EQ(row.read(row.value + tails[i]).value_or("accepted"), row.refused[i]) << i;
    }
  }
}

}  // namespace
}  // namespace palisor::companion

// Reading a prompt pack: the fixture pack parses whole, and each kind of faulty document gives
// its message (the reader's fault with its place, or the contract message).
#include "prompt_library/policy_pack.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture_pack.hpp"

namespace palisor::prompt_library {
namespace {

// The column numbers expected below depend on this exact prefix. It is 64 characters long, so the
// members start at column 65 and the value after "entries": is at column 75. Changing the prefix,
// even by a space, means recounting them.
std::string pack_with(std::string_view members) {
  return std::string("{\"pack_version\":1,\"compatible_adapter\":\"a\",\"contract_version\":7,") + std::string(members) + "}";
}

// The entry count guards against entries lost or added in the fixture, and the one text looked up
// shows the shape of its markers: the key in square brackets.
TEST(PolicyPack, TheFixturePackParsesWithEveryEntry) {
  auto pack = parse_policy_pack(testing::kFixturePack);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->pack_version, 3u);
  EXPECT_EQ(pack->compatible_adapter, "fixture-adapter");
  EXPECT_EQ(pack->contract_version, kPackContractVersion);
  EXPECT_EQ(pack->entries.size(), 100u);
  EXPECT_EQ(pack->entries.at("digest.system"), "[digest.system]");
}

TEST(PolicyPack, MembersAreReadAsWritten) {
  // Escapes decoded, nothing trimmed; unknown members skipped; a repeated entry keeps its last
  // text; an empty entry and white space after the value are fine.
  auto pack = parse_policy_pack(
      "{\"x\":[1,{\"y\":null}],\"compatible_adapter\":\" Ad\\u00e9 \",\"pack_version\":4294967295,"
      "\"entries\":{\"k\":\"one\",\"k\":\"two\",\"e\":\"\"},\"contract_version\":7} \n");
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->compatible_adapter, " Ad\u00e9 ");
  // The largest value a u32 can hold is accepted; the fault table below has the next one,
  // 4294967296, refused as out of range.
  EXPECT_EQ(pack->pack_version, 4294967295u);
  // Comparing the whole map also proves that nothing from the unknown member "x" ends up among the
  // entries.
  EXPECT_EQ(pack->entries, (PackEntries{{"e", ""}, {"k", "two"}}));
  EXPECT_TRUE(parse_policy_pack(pack_with("\"entries\":{}")));
}

// A wrong value is placed at its first character, a duplicate field at its second key, and an
// absent field at the closing brace. With several fields absent, pack_version is named first.
// Repeating a top-level field is a fault, unlike repeating a key inside entries.
TEST(PolicyPack, FaultyDocumentsGiveTheReadersFaultAndPlace) {
  const struct {
    // Text is owned here because many cases are built at run time. Replacing index 16 in one of
    // them swaps the pack_version digit, which is column 17 as columns count from 1.
    std::string text;
    std::string message;
  } cases[] = {
      {"", "pack parse failed: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1, column 1"},
      {"[]", "pack parse failed: invalid type: sequence, expected struct PolicyPack at line 1, column 1"},
      {pack_with("\"entries\":{}").replace(16, 1, "1.5"),
       "pack parse failed: invalid type: floating point `1.5`, expected u32 at line 1, column 17"},
      {"{\"contract_version\":7.0}",
       "pack parse failed: invalid type: floating point `7.0`, expected u32 at line 1, column 21"},
      {"{\"contract_version\":\"7\"}",
       "pack parse failed: invalid type: string \"7\", expected u32 at line 1, column 21"},
      {"\xEF\xBB\xBF{\"pack_version\":\"1\"}",  // a byte order mark is skipped, and counted in columns
       "pack parse failed: invalid type: string \"1\", expected u32 at line 1, column 20"},
      {"{\"pack_version\":-1}", "pack parse failed: invalid value: integer `-1`, expected u32 at line 1, column 17"},
      {"{\"pack_version\":4294967296}",
       "pack parse failed: invalid value: integer `4294967296`, expected u32 at line 1, column 17"},
      {"{\"compatible_adapter\":null}",
       "pack parse failed: invalid type: null, expected a string at line 1, column 23"},
      {"{\"pack_version\":1,\n\"pack_version\":1}",
       "pack parse failed: duplicate field `pack_version` at line 2, column 1"},
      {pack_with("\"entries\":{},\"entries\":{}"), "pack parse failed: duplicate field `entries` at line 1, column 78"},
      {pack_with("\"entries\":[]"), "pack parse failed: invalid type: sequence, expected a map at line 1, column 75"},
      {pack_with("\"entries\":{\"a\":5}"),
       "pack parse failed: invalid type: integer `5`, expected a string at line 1, column 80"},
      {pack_with("\"entries\":{\"a\":[]}"),
       "pack parse failed: invalid type: sequence, expected a string at line 1, column 80"},
      {pack_with("\"entries\":{\"a\":null}"),
       "pack parse failed: invalid type: null, expected a string at line 1, column 80"},
      {"{\"pack_version\":1,\"compatible_adapter\":\"a\",\"contract_version\":8}",
       "pack parse failed: missing field `entries` at line 1, column 64"},
      {"{\"entries\":{}}", "pack parse failed: missing field `pack_version` at line 1, column 14"},
      {pack_with("\"entries\":{}") + " {}",
       "pack parse failed: syntax error while parsing value - unexpected '{'; expected end of input at line 1, "
       "column 79"},
  };
  for (const auto& c : cases) {
    auto pack = parse_policy_pack(c.text);
    // This is fatal because error() may not be read from a pack that parsed; the first text
    // accepted by mistake therefore ends the whole loop.
    ASSERT_FALSE(pack) << c.text;
    EXPECT_EQ(pack.error(), c.message) << c.text;
  }
}

TEST(PolicyPack, OnlyAWellFormedPackHasItsContractChecked) {
  // Contract version 8 also appears in the table above without entries, and there the absent field
  // is reported. Here the document is complete, so the contract message comes through.
  auto pack = parse_policy_pack("{\"pack_version\":1,\"compatible_adapter\":\"a\",\"contract_version\":8,\"entries\":{}}");
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error(), "policy pack contract_version 8 is not supported (this build implements 7)");
}

TEST(PolicyPack, NestingIsCappedAtTheReadersLimit) {
  // The brackets open at column 85, after the 64-character prefix and 20 more for the entries and
  // the "deep" key. With 128 levels the 127th bracket is the first one too deep, at 84 + 127 =
  // 211, so the fault points at the opening bracket that crosses the limit.
  const auto nested = [](int levels) {
    // The pack object is level 1; an unknown member holds the rest.
    return pack_with("\"entries\":{},\"deep\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
                     std::string(static_cast<std::size_t>(levels - 1), ']'));
  };
  EXPECT_TRUE(parse_policy_pack(nested(127)));
  auto refused = parse_policy_pack(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pack parse failed: nesting deeper than 127 levels at line 1, column 211");
}

// An entry with empty text counts as present; absence alone is an error. Neither keys nor texts
// are trimmed, and the message repeats the requested key exactly, including its trailing space.
TEST(PolicyPack, RequiredEntryMatchesKeysByteForByte) {
  const PackEntries entries{{"digest.system", ""}, {"digest.x", "  text  "}};
  EXPECT_EQ(required_entry(entries, "digest.system").value(), "");
  EXPECT_EQ(required_entry(entries, "digest.x").value(), "  text  ");
  EXPECT_EQ(required_entry(entries, "Digest.system").error(), "policy pack is missing required entry: Digest.system");
  EXPECT_EQ(required_entry(entries, "digest.system ").error(), "policy pack is missing required entry: digest.system ");
}

}  // namespace
}  // namespace palisor::prompt_library

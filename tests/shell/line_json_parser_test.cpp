// The shell's line reader against the JSON library's own parser: the same values (with the same
// number types) and the same refusals for a table of edge cases and for every damaged copy of a
// few call lines, where the reader differs only in reading a surrogate half without its partner
// as U+FFFD; the nesting limit; and the wiping of what a refused line had read.
#include "platform/shell/line_json_parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "line_mutations.hpp"
#include "typed_json_text.hpp"

namespace palisor::shell {
namespace {

using LineJson = nlohmann::json;

bool is_hex4(const std::string& text, std::size_t at) {
  if (at + 4 > text.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// `text` with every "\uD800"-"\uDFFF" escape that is not half of a pair written "\uFFFD": the
// text the library must read as the reader reads the original.
std::string lone_surrogates_replaced(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] != 'u' || !is_hex4(text, i + 2)) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const unsigned unit = std::stoul(text.substr(i + 2, 4), nullptr, 16);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const auto low_at = [&](std::size_t at) {
      if (at + 2 > text.size() || text.compare(at, 2, "\\u") != 0 || !is_hex4(text, at + 2)) return false;
      const unsigned next = std::stoul(text.substr(at + 2, 4), nullptr, 16);
      return next >= 0xDC00 && next <= 0xDFFF;
    };
    const bool paired = high && low_at(i + 6);
    if (paired) {
      out.append(text, i, 12);
      i += 12;
    } else {
      out += (unit >= 0xD800 && unit <= 0xDFFF) ? std::string("\\uFFFD") : text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

// Whether the reader and the library agree on `text`: both refuse it, or both give the same value.
void expect_as_the_library_reads(const std::string& text) {
  LineJson ours;
  const auto read = parse_line_json(text, 128, ours);
  const LineJson theirs = LineJson::parse(lone_surrogates_replaced(text), nullptr, /*allow_exceptions=*/false);
  ASSERT_EQ(read.has_value(), !theirs.is_discarded()) << text;
  if (read) {
    EXPECT_EQ(testing::typed_json_text(ours), testing::typed_json_text(theirs)) << text;
  } else {
    EXPECT_EQ(read.error(), LineJsonError::NotJson) << text;
  }
}

TEST(LineJsonParserTest, ReadsAndRefusesAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      // Values of every kind, white space of every kind, repeated members.
      R"({"call":1,"window":"main","cmd":"x","args":{"a":[true,false,null,"",{},[]]}})",
      " \t\r\n[ 1 , -1 , 0 , -0 , 1.5 , -0.0 , 1e3 , 1E-3 , 2.5e+2 ] \r\n",
      R"({"a":1,"a":"last","b":{"c":1},"b":{"d":2}})",
      // Integers at and past the 64-bit edges, doubles at and past theirs.
      "[9223372036854775807,-9223372036854775808,-9223372036854775809,18446744073709551615,18446744073709551616]",
      "[1.7976931348623157e308,4.9e-324,2e-324,1e-400,-1e-400,123456789012345678901234567890]",
      "1e309", "-1e400000", "[1e309]",
      // Strings: escapes, surrogate pairs, UTF-8 at the edges of what is well formed.
      R"(["\"\\\/\b\f\n\r\t","\u0000","\u00e9\u20AC\ud83d\ude00","\uDBFF\uDFFF"])",
      "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\x7F\"]",
      R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])", R"(["\u12"])", R"(["\x"])",
      "[\"\xC0\xAF\"]", "[\"\xC1\xBF\"]", "[\"\xE0\x9F\xBF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF0\x8F\xBF\xBF\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xC2\"]", "[\"\xE2\x82\"]", "[\"a\tb\"]",
      "[\"\x1F\"]", "\"unterminated",
      // Numbers and literals the grammar refuses, and what may not follow a value.
      "01", "-", "-a", "1.", ".5", "1e", "1e+", "+1", "0x10", "NaN", "Infinity", "tru", "nul", "truex", "1 2", "[1,]",
      "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{a:1}", "{1:2}", "[", "]", "{", "}", "", " ", "[1]]", "/*c*/1", "'a'",
  };
  for (const std::string& text : texts) expect_as_the_library_reads(text);
}

// Every damaged copy of a few call lines (cut at each length, each byte flipped, each doubled) is
// read or refused as the library reads or refuses it.
TEST(LineJsonParserTest, DamagedCallLinesAreReadAsTheLibraryReadsThem) {
  const std::string lines[] = {
      R"({"call":7,"window":"main","cmd":"unlock_pending_restore","args":{"token":"0123abcd","passphrase":"horse \u00e9 \"battery\""}})",
      R"({"call":"id-2","window":"recovery","cmd":"list","args":{"n":[-12,3.25e-2,18446744073709551615,null,true],"s":"\ud83d\ude00\n"}})",
  };
  for (const std::string& line : lines) {
    for (const std::string& damaged : testing::line_mutations(line)) expect_as_the_library_reads(damaged);
  }
}

// A string cut inside a character outside the BMP (JSON.stringify writes the lone half as an
// escape) still reads, so the call keeps its id and gets its answer.
TEST(LineJsonParserTest, ASurrogateHalfWithoutItsPartnerReadsAsTheReplacementCharacter) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {R"(["\ud83d"])", "\xEF\xBF\xBD"},
      {R"(["\ude00"])", "\xEF\xBF\xBD"},
      {R"(["cut \ud83d"])", "cut \xEF\xBF\xBD"},
      {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},
      {R"(["\ud83dx"])", "\xEF\xBF\xBDx"},
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\ude00\ud83d"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    LineJson value;
    ASSERT_TRUE(parse_line_json(c.text, 128, value)) << c.text;
    EXPECT_EQ(value.at(0).get<std::string>(), c.value) << c.text;
  }
  // A malformed escape after a high half is still refused.
  LineJson value;
  EXPECT_FALSE(parse_line_json(R"(["\ud83d\u12"])", 128, value));
}

// The short forms of a control character are the compacted text's alone: JSON refuses them.
TEST(LineJsonParserTest, ABackslashBeforeAControlCharacterReadsOnlyInTheCompactedText) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"[\"\\0\"]", std::string(1, '\0')},
      {"[\"a\\\x01" "b\"]", "a\x01" "b"},
      {"[\"\\\x1F\\0\\\"\"]", std::string("\x1F\0\"", 3)},
  };
  for (const auto& c : cases) {
    LineJson value;
    EXPECT_EQ(parse_line_json(c.text, 128, value).error(), LineJsonError::NotJson) << c.text;
    LineJson compacted;
    ASSERT_TRUE(parse_line_json(c.text, 128, compacted, LineText::Compacted)) << c.text;
    EXPECT_EQ(compacted.at(0).get<std::string>(), c.value) << c.text;
  }
  for (const std::string& text : {std::string("[\"\\\0\"]", 6), std::string("[\"\\1\"]"), std::string("[\"\x01\"]")}) {
    LineJson value;
    EXPECT_FALSE(parse_line_json(text, 128, value, LineText::Compacted)) << text;
  }
}

TEST(LineJsonParserTest, NestingDeeperThanTheLimitIsRefusedBeforeLaterFaults) {
  const auto read = [](const std::string& text) {
    LineJson value;
    return parse_line_json(text, 128, value);
  };
  EXPECT_TRUE(read(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(read(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')));
  EXPECT_EQ(read(std::string(129, '[') + std::string(129, ']')).error(), LineJsonError::TooDeep);
  EXPECT_EQ(read(std::string(127, '[') + "{\"a\":[" + "x").error(), LineJsonError::TooDeep);
  // A fault before the limit is reached is the text's fault.
  EXPECT_EQ(read("[x" + std::string(200, '[')).error(), LineJsonError::NotJson);
}

// A line refused after its strings were read leaves them wiped in what it hands back.
TEST(LineJsonParserTest, ARefusedLineLeavesItsStringsWiped) {
  const std::string secret = "a passphrase longer than the short-string buffer";
  for (const std::string& text : {R"({"args":{"passphrase":")" + secret + R"("},"call":1,)",
                                  R"([["short",")" + secret + R"("],)"}) {
    LineJson value;
    ASSERT_FALSE(parse_line_json(text, 128, value)) << text;
    const std::string dumped = value.dump();
    EXPECT_EQ(dumped.find("passphrase longer"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("short\""), std::string::npos) << dumped;
  }
}

}  // namespace
}  // namespace palisor::shell

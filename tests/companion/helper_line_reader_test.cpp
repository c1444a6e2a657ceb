// The reader of the helper's stdout lines: what it takes and the value it gives (number kinds as
// the dispatcher's checks expect them, escapes, a repeated member's last value), and every fault
// with its position, never a piece of the line.
#include "companion/helper_line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::companion {
namespace {

TEST(HelperLineReader, ReadsStrictJsonIntoTheValuesTheDispatcherChecks) {
  // Blanks around the document are accepted, here a leading space and the closing line ending.
  const auto read = read_helper_line(
      " {\"type\":\"x\",\"n\":7,\"neg\":-7,\"big\":18446744073709551616,\"f\":1.5e0,\"s\":\"\\u00e9\\ud83d\\ude00\\n\\\"\","
      "\"a\":[true,false,null,[],{}],\"type\":\"y\"}\r\n");
  ASSERT_TRUE(read) << read.error();
  const Json& value = *read;
  EXPECT_EQ(value["type"], "y");  // a repeated member keeps its last value
  // 7 must be the unsigned kind and -7 the signed one. is_number_integer is true for both kinds,
  // so the negative case also has to rule out unsigned.
  EXPECT_TRUE(value["n"].is_number_unsigned());
  EXPECT_TRUE(value["neg"].is_number_integer() && !value["neg"].is_number_unsigned());
  EXPECT_EQ(value["neg"].get<std::int64_t>(), -7);
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned integer, so it is kept as a
  // floating-point number instead of being refused.
  EXPECT_TRUE(value["big"].is_number_float());
  EXPECT_EQ(value["f"].get<double>(), 1.5);
  // The surrogate pair joins into one character of four UTF-8 bytes, after the two bytes of the é.
  EXPECT_EQ(value["s"], "\xC3\xA9\xF0\x9F\x98\x80\n\"");
  EXPECT_EQ(value["a"].dump(), "[true,false,null,[],{}]");
  // 127 levels is the deepest nesting taken, and 127 brackets each way dump as 254 characters. The
  // table in the next test refuses the 128th.
  EXPECT_EQ(read_helper_line(std::string(127, '[') + std::string(127, ']'))->dump().size(), 254u);
}

TEST(HelperLineReader, NamesEachFaultAndWhereItStandsWithoutQuotingTheLine) {
  struct Case {
    // A std::string rather than a C string, because one case has a zero byte inside the line.
    std::string line;
    std::string error;
  };
  // Columns count from 1 and start again after a newline. {"type":"ready"} is 16 bytes, so a
  // character right after it stands at 17. Where a fault points depends on its kind: an
  // unterminated string at its opening quote (9), an invalid escape at its backslash (12), a
  // number out of range at its first digit (6), a missing fraction digit at the byte where it was
  // expected (8).
  const std::vector<Case> cases = {
      {"", "unexpected end of input at line 1, column 1"},
      {"   ", "unexpected end of input at line 1, column 4"},
      {R"({"type":"ready"}x)", "trailing characters at line 1, column 17"},
      {std::string(R"({"type":"ready"})") + '\0' + "garbage", "trailing characters at line 1, column 17"},
      {R"({"type":"ready"} {})", "trailing characters at line 1, column 18"},
      {R"({"type":"rea)", "unterminated string at line 1, column 9"},
      {R"({"type":"re\ady"})", "invalid escape in a string at line 1, column 12"},
      {R"({"type":"\u12"})", "invalid \\u escape in a string at line 1, column 10"},
      {R"({"type":"\udc00"})", "unpaired surrogate in a string at line 1, column 10"},
      {R"({"type":"\ud800x"})", "unpaired surrogate in a string at line 1, column 10"},
      {"{\"type\":\"a\tb\"}", "control character in a string at line 1, column 11"},
      {"{\"type\":\"a\xC3(\"}", "invalid UTF-8 in a string at line 1, column 11"},
      {R"({"type":01})", "expected ',' or '}' at line 1, column 10"},
      {R"({"n":1.})", "invalid number at line 1, column 8"},
      {R"({"n":-})", "expected a value at line 1, column 6"},
      {R"({"n":1e999})", "number out of range at line 1, column 6"},
      {R"({"n":tru})", "expected a value at line 1, column 6"},
      {R"({"n" 1})", "expected ':' at line 1, column 6"},
      {R"({"n":1 "m":2})", "expected ',' or '}' at line 1, column 8"},
      {R"({"n":1,})", "expected a member name at line 1, column 8"},
      {R"([1 2])", "expected ',' or ']' at line 1, column 4"},
      {"{\"n\":\n[1,", "unexpected end of input at line 2, column 4"},
      {"\xEF\xBB\xBF{}", "expected a value at line 1, column 1"},
      {std::string(128, '['), "nesting deeper than 127 levels at line 1, column 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = read_helper_line(c.line);
    ASSERT_FALSE(read) << read->dump();
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace palisor::companion

// Strict parsing and compact writing of JSON values.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>

namespace palisor {
namespace {

// Checks the strict JSON reader and the compact writer, mostly by comparing with literal texts. A
// table of named cases drives one parameterised test that parses a text and then compares either
// the rewritten value or a piece of the error. The tests after it cover what the table does not:
// error texts that must not repeat input, NUL bytes, the depth option and number kinds. The writer
// tests compare exact bytes, in places against the library's own dump, and the float and locale
// tests use the reader as well.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Wraps an innermost {} in depth - 1 objects, so depth 3 gives {"a":{"a":{}}} and the total number
// of nested objects equals depth.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "{\"a\":";
  text += "{}";
  for (int i = 0; i < depth - 1; ++i) text += "}";
  return text;
}

struct ParseCase {
  const char* name;
  std::string text;
  bool refuse_duplicates;
  bool accepted;
  const char* written;        // compact form of the accepted value
  const char* error_part;     // a piece of the error text when refused
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseJson : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJson, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  auto parsed = parse_json(c.text, {.max_depth = 127, .refuse_duplicates = c.refuse_duplicates});
  if (c.accepted) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // A null written text means that acceptance is the whole check, as for the values nested 127
    // deep.
    if (c.written != nullptr) {
      EXPECT_EQ(write_json(*parsed), c.written);
    }
  } else {
    ASSERT_FALSE(parsed.has_value());
    // A refused case needs a non-empty error_part: an empty one would be found in every error
    // text.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(
        ParseCase{"Object", R"( {"b":1,"a":[true,null,"x"]} )", false, true, R"({"a":[true,null,"x"],"b":1})", ""},
        ParseCase{"Scalar", "42", false, true, "42", ""},
        ParseCase{"TrailingWhiteSpace", "\"s\" \t\r\n", false, true, "\"s\"", ""},
        ParseCase{"RepeatedMemberKeepsLast", R"({"a":1,"a":{"b":2}})", false, true, R"({"a":{"b":2}})", ""},
        ParseCase{"RepeatedMemberRefused", "{\"a\":1,\n \"a\":2}", true, false, nullptr,
                  "line 2, column 2: member name repeated"},
        ParseCase{"SameNameInSiblingObjectsAllowed", R"([{"a":1},{"a":2}])", true, true, R"([{"a":1},{"a":2}])", ""},
        ParseCase{"SameNameAtOtherLevelAllowed", R"({"a":{"a":1}})", true, true, R"({"a":{"a":1}})", ""},
        ParseCase{"ArraysAtLimit", nested_arrays(127), false, true, nullptr, ""},
        ParseCase{"ArraysOverLimit", nested_arrays(128), false, false, nullptr, "column 128: nesting deeper than 127"},
        ParseCase{"ObjectsAtLimit", nested_objects(127), false, true, nullptr, ""},
        ParseCase{"ObjectsOverLimit", nested_objects(128), false, false, nullptr, "nesting deeper than 127"},
        ParseCase{"Empty", "", false, false, nullptr, "line 1, column 1"},
        ParseCase{"OnlySpace", "   ", false, false, nullptr, "unexpected end of input"},
        ParseCase{"SecondValue", "1 2", false, false, nullptr, "line 1, column 3"},
        ParseCase{"TrailingComma", "[1,]", false, false, nullptr, "syntax error"},
        ParseCase{"Comment", "1 // no", false, false, nullptr, "syntax error"},
        ParseCase{"SingleQuotes", "'a'", false, false, nullptr, "syntax error"},
        ParseCase{"InvalidUtf8", "\"\xff\"", false, false, nullptr, "UTF-8"},
        ParseCase{"LoneSurrogate", R"("\ud800")", false, false, nullptr, "surrogate"},
        ParseCase{"NumberOverflow", "1e400", false, false, nullptr, "number out of range"},
        ParseCase{"EscapesInStrings", R"("a\"b\\c\n\u00e9")", false, true, "\"a\\\"b\\\\c\\n\xc3\xa9\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseJson, ErrorNeverQuotesTheInput) {
  // Each text fails for a different reason: a bad literal, a repeated member, a literal broken off
  // after "tru", and a number out of range. The last one is why the digits 999 are looked for too.
  for (const char* text : {"[secretword]", "{\"secretword\":1,\"secretword\":2}", "tru_secretword", "1e999999"}) {
    auto parsed = parse_json(text, {.refuse_duplicates = true});
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().find("secretword"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("999"), std::string::npos) << parsed.error();
  }
}

// The library stops reading at a NUL byte; whatever follows one is still refused, and a NUL inside
// the value keeps the parser's own reason.
TEST(ParseJson, ANulByteAfterTheValueIsRefused) {
  // The lengths are given explicitly because a string built from a bare literal would end at the
  // first NUL, and the bytes under test would be lost.
  for (const std::string& text : {std::string("{}\0garbage", 10), std::string("[1]\0", 4), std::string("7 \0 ", 4)}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(text);
    EXPECT_NE(parsed.error().find("trailing characters"), std::string::npos) << parsed.error();
  }
  // The two braces fill columns 1 and 2, so the reported column 3 is the NUL itself, not the x
  // after it.
  EXPECT_EQ(parse_json(std::string("{}\0x", 4)).error(), "invalid JSON at line 1, column 3: trailing characters");
  const auto inside = parse_json(std::string("[\"a\0\"]", 6));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().find("trailing characters"), std::string::npos) << inside.error();
}

TEST(ParseJson, DepthLimitIsAnOption) {
  // Depth counts open containers, not values: [[1]] has depth 2, and a bare 7 has depth 0 and
  // passes even a limit of 0.
  EXPECT_TRUE(parse_json("[[1]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(parse_json("[[[1]]]", {.max_depth = 2}).has_value());
  EXPECT_TRUE(parse_json("7", {.max_depth = 0}).has_value());
  EXPECT_FALSE(parse_json("[]", {.max_depth = 0}).has_value());
}

TEST(ParseJson, NumbersKeepTheirKind) {
  auto parsed = parse_json(R"([1,-2,18446744073709551615,1.5,1e2,-0.0])");
  ASSERT_TRUE(parsed.has_value());
  const Json& a = *parsed;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer());
  // This is the largest unsigned 64-bit value; a detour through double would round it.
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  // 1e2 was read as a float and so comes back as 100.0, not 100, and negative zero keeps its sign.
  EXPECT_EQ(write_json(a), "[1,-2,18446744073709551615,1.5,100.0,-0.0]");
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(WriteJson, FloatsInShortestRoundTripForm) {
  for (const FloatCase& c : {FloatCase{0.1, "0.1"}, FloatCase{1.0, "1.0"}, FloatCase{-2.5, "-2.5"},
                             FloatCase{1e100, "1e+100"}, FloatCase{123456789.0, "123456789.0"},
                             FloatCase{1e-7, "1e-07"}, FloatCase{0.30000000000000004, "0.30000000000000004"},
                             FloatCase{5e-324, "5e-324"}}) {
    EXPECT_EQ(write_json(Json(c.value)), c.text);
    // The short text must still identify the same double: 0.30000000000000004 needs all 17 digits,
    // since 0.3 would read back as its neighbour.
    auto back = parse_json(write_json(Json(c.value)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), c.value);
  }
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(WriteJson, IgnoresTheLocale) {
  // With a null locale this call only asks for the current setting. The returned string may be
  // overwritten by the next setlocale, so Restore keeps a copy, and its destructor also runs when
  // an ASSERT leaves the test early.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_NUMERIC, locale.c_str()); }
  } restore{previous != nullptr ? previous : "C"};
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "the locale de_DE.UTF-8 is not installed; scripts/install-deps generates it";
  // Without a decimal comma in force, the checks below would pass even for code that follows the
  // locale.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(write_json(Json(1.25)), "1.25");
  auto parsed = parse_json("2.5");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->get<double>(), 2.5);
}

TEST(WriteJson, OrderedKeepsInsertionOrderAndIsCompact) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson::array({"x", 2.0, nullptr});
  record["mid"] = OrderedJson::object();
  EXPECT_EQ(write_json(record), R"({"zeta":1,"alpha":["x",2.0,null],"mid":{}})");

  // Json sorts members by name, unlike the insertion order of OrderedJson above.
  Json sorted = {{"zeta", 1}, {"alpha", false}};
  EXPECT_EQ(write_json(sorted), R"({"alpha":false,"zeta":1})");
}

TEST(WriteJson, StringsPassUtf8AndEscapeControls) {
  EXPECT_EQ(write_json(Json("caf\xc3\xa9 \x01\t")), "\"caf\xc3\xa9 \\u0001\\t\"");
  EXPECT_EQ(write_json(Json("bad \xff")), "\"bad \xef\xbf\xbd\"");  // replaced, never throws
  Json keyed = {{"k\"ey", 1}};
  EXPECT_EQ(write_json(keyed), R"({"k\"ey":1})");
}

// The writer escapes strings and member names itself; it must give the library's bytes, with each
// ill-formed sequence (its maximal subpart) replaced by one U+FFFD.
TEST(WriteJson, StringsAndNamesAreEscapedAsTheLibraryEscapes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string cases[] = {
      controls,
      std::string("nul \0 inside", 11),
      "quote \" backslash \\ slash / del \x7f",
      "two \xc3\xa9 three \xe2\x82\xac four \xf0\x9f\x98\x80",
      "lone continuation \x80\xbf",
      "overlong \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
      "surrogate \xed\xa0\x80 above \xf4\x90\x80\x80 \xf5\x80",
      "cut \xe2\x82x \xf0\x9f\x98 end \xf0\x9f\x98",
      "\xe2\x82",
      "",
  };
  for (const std::string& text : cases) {
    // The expected text comes from the library: -1 asks for compact output, false leaves non-ASCII
    // characters unescaped, and replace substitutes U+FFFD where the default handler would throw.
    const std::string expected = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(write_json(Json(text)), expected) << testing::PrintToString(text);
    // The same text is also tried as a member name, here and in an OrderedJson, since names must
    // be escaped just like values.
    EXPECT_EQ(write_json(Json{{text, 1}}), "{" + expected + ":1}") << testing::PrintToString(text);
    EXPECT_EQ(write_json(OrderedJson{{text, text}}), "{" + expected + ":" + expected + "}");
  }
  // After E0 the next byte must be A0 to BF, so 80 cannot continue it and each byte is replaced
  // separately. The literal is split before b because b is a hex digit and would be taken into the
  // \x80 escape.
  EXPECT_EQ(write_json(Json("a\xe0\x80" "b")), "\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"");  // E0 80: two subparts
}

TEST(WriteJson, ScalarsInCompactForm) {
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long before the minus sign is applied.
  const Json values = {nullptr, true, false, 0, -9223372036854775807LL - 1, 18446744073709551615ULL};
  EXPECT_EQ(write_json(values), "[null,true,false,0,-9223372036854775808,18446744073709551615]");
}

}  // namespace
}  // namespace palisor

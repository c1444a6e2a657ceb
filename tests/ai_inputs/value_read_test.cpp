// Tables of typed value reads and of the value descriptions in reader messages.
#include "core/value_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace palisor {
namespace {

namespace vr = value_read;

// Checks how single JSON values are described, how those descriptions are built into error
// messages, and how typed reads accept or refuse a value. Each table holds JSON text that is
// parsed into a Json value first, so a row also depends on how the parser classes a number:
// integer, unsigned or floating. The typed reads return different types, so reader_for wraps the
// one named in a row into a function returning text, and one loop can compare them all. Add a new
// kind there before using it in a table.
Json parsed(const char* text) { return Json::parse(text); }

// Both strings are plain literals. In the float table the description holds just the number, and
// the loop adds the words and backquotes around it.
struct DescribeCase {
  const char* json;
  const char* description;
};

TEST(ValueDescribe, NamesEveryKindOfValue) {
  const DescribeCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"5", "integer `5`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"\"x\"", "string \"x\""},
      {"\"\"", "string \"\""},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("line\nnext\ttab\r")", R"(string "line\nnext\ttab\r")"},
      {R"("\u0001")", R"(string "\u{1}")"},
      {"\"\xc3\xa9l\xc3\xa8ve\"", "string \"\xc3\xa9l\xc3\xa8ve\""},
      {"[]", "sequence"},
      {"[1,\"a\"]", "sequence"},
      {"{}", "map"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& c : cases) {
    // The streamed JSON text names the failing row, since one loop runs through the whole table.
    EXPECT_EQ(vr::describe(parsed(c.json)), c.description) << c.json;
  }
}

// Pins where the layout switches. Magnitudes from 0.00001 up to but not including 1e16 are written
// out in digits, with .0 added when whole, so 1e15 gives 1000000000000000.0. Outside that range an
// exponent is used: 0.0000099 becomes 9.9e-6 and 1e16 stays 1e16. The sign plays no part in the
// choice, and zero is written out.
TEST(ValueDescribe, LaysOutFloatsByMagnitude) {
  const DescribeCase cases[] = {
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"3.0", "3.0"},
      {"1e3", "1000.0"},
      {"-1e3", "-1000.0"},
      {"12.5", "12.5"},
      {"-12.5", "-12.5"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"0.00001", "0.00001"},
      {"-0.00001", "-0.00001"},
      {"0.0000099", "9.9e-6"},
      {"1e-7", "1e-7"},
      {"-1e-7", "-1e-7"},
      {"1.5e-300", "1.5e-300"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"-1e16", "-1e16"},
      {"1.25e20", "1.25e20"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      // Out of both 64-bit integer ranges: held as a floating value.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    const Json value = parsed(c.json);
    // Confirms that the parser stored a floating value, as 3.0 must not collapse into the integer
    // 3. Otherwise the next check would be comparing the wrong kind of description.
    ASSERT_TRUE(value.is_number_float()) << c.json;
    EXPECT_EQ(vr::describe(value), std::string("floating point `") + c.description + "`") << c.json;
  }
}

// An invalid type means the wrong kind of value, an invalid value the right kind out of range: -1
// and 4294967296 are integers, but one lies below zero and the other is one past the u32 maximum.
// The expected part is inserted as given, so callers supply the whole phrase.
TEST(ValueMessages, AreBuiltFromTheirPieces) {
  EXPECT_EQ(vr::invalid_type(parsed("5"), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(vr::invalid_type(parsed("null"), "struct ActivitySetEntry"),
            "invalid type: null, expected struct ActivitySetEntry");
  EXPECT_EQ(vr::invalid_value(parsed("-1"), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(vr::invalid_value(parsed("4294967296"), "u32"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(vr::missing_field("id"), "missing field `id`");
  EXPECT_EQ(vr::invalid_length(2, "struct ActivitySetEntry with 4 elements"),
            "invalid length 2, expected struct ActivitySetEntry with 4 elements");
  EXPECT_EQ(vr::invalid_length(6, "fewer elements in array"), "invalid length 6, expected fewer elements in array");
}

// One read of a value: the message on failure, or the accepted value written back as text.
using Reader = std::function<std::string(const Json&)>;

// Turns a typed read into a Reader. The callable is captured by copy, so the returned function
// stays usable after the argument is gone.
template <class F>
Reader reader(F f) {
  return [f](const Json& value) -> std::string {
    auto r = f(value);
    if (!r) return "error: " + r.error();
    // The branches are chosen at compile time because they don't all compile for one type:
    // std::to_string has no overload for a string. The bool case must come before the last one,
    // where true would be printed as 1.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
      return "ok: " + *r;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
      return *r ? "ok: true" : "ok: false";
    } else if constexpr (std::is_floating_point_v<std::decay_t<decltype(*r)>>) {
      // Uses describe because std::to_string would print six fixed decimals. The text also shows
      // that a conversion took place: the integer 7 read as f64 comes back as `7.0`.
      return "ok: " + vr::describe(Json(static_cast<double>(*r)));
    } else {
      // A u8 is promoted to int here, so 255 prints as digits and not as a character.
      return "ok: " + std::to_string(*r);
    }
  };
}

// The kind picks the read through reader_for. The outcome is the full text, starting with "ok: "
// or "error: ", so a row can't pass by failing for another reason.
struct ReadCase {
  const char* kind;
  const char* json;
  const char* outcome;
};

Reader reader_for(std::string_view kind) {
  if (kind == "text") return reader([](const Json& v) { return vr::text(v); });
  if (kind == "boolean") return reader([](const Json& v) { return vr::boolean(v); });
  if (kind == "f64") return reader([](const Json& v) { return vr::f64(v); });
  if (kind == "f32") return reader([](const Json& v) { return vr::f32(v); });
  if (kind == "u8") return reader([](const Json& v) { return vr::u8(v); });
  if (kind == "u32") return reader([](const Json& v) { return vr::u32(v); });
  if (kind == "u64") return reader([](const Json& v) { return vr::u64(v); });
  // Shares the u64 read and changes the type name in the message, so -1 is refused with "expected
  // usize".
  if (kind == "usize") return reader([](const Json& v) { return vr::u64(v, "usize"); });
  if (kind == "i32") return reader([](const Json& v) { return vr::i32(v); });
  if (kind == "i64") return reader([](const Json& v) { return vr::i64(v); });
  ADD_FAILURE() << "unknown kind " << kind;
  // An empty function: calling it throws std::bad_function_call, so a misspelled kind can't pass
  // as a successful row.
  return {};
}

TEST(ValueRead, AcceptsItsKindAndRefusesOthersWithTheExactMessage) {
  // Integer reads refuse any floating value, even 1.0, while f64 accepts integers and may round
  // them: 18446744073709551615 becomes 1.8446744073709552e19. Integers too large for 64 bits are
  // parsed as floating values, which decides the message. For i64, 9223372036854775808 still fits
  // unsigned and is an invalid value, but -9223372036854775809 fits neither range and is an
  // invalid type.
  const ReadCase cases[] = {
      {"text", "\"\"", "ok: "},
      {"text", "\"Ana\"", "ok: Ana"},
      {"text", "5", "error: invalid type: integer `5`, expected a string"},
      {"text", "null", "error: invalid type: null, expected a string"},
      {"text", "{}", "error: invalid type: map, expected a string"},
      {"text", "[\"a\"]", "error: invalid type: sequence, expected a string"},

      {"boolean", "true", "ok: true"},
      {"boolean", "false", "ok: false"},
      {"boolean", "1", "error: invalid type: integer `1`, expected a boolean"},
      {"boolean", "0", "error: invalid type: integer `0`, expected a boolean"},
      {"boolean", "\"true\"", "error: invalid type: string \"true\", expected a boolean"},
      {"boolean", "null", "error: invalid type: null, expected a boolean"},

      {"f64", "7", "ok: floating point `7.0`"},
      {"f64", "-7", "ok: floating point `-7.0`"},
      {"f64", "2.5", "ok: floating point `2.5`"},
      {"f64", "-0.0", "ok: floating point `-0.0`"},
      {"f64", "18446744073709551615", "ok: floating point `1.8446744073709552e19`"},
      {"f64", "\"2\"", "error: invalid type: string \"2\", expected f64"},
      {"f64", "null", "error: invalid type: null, expected f64"},
      {"f64", "true", "error: invalid type: boolean `true`, expected f64"},
      {"f32", "1.5", "ok: floating point `1.5`"},
      {"f32", "\"x\"", "error: invalid type: string \"x\", expected f32"},

      {"u8", "0", "ok: 0"},
      {"u8", "255", "ok: 255"},
      {"u8", "256", "error: invalid value: integer `256`, expected u8"},
      {"u8", "-1", "error: invalid value: integer `-1`, expected u8"},
      {"u8", "1.0", "error: invalid type: floating point `1.0`, expected u8"},

      {"u32", "4294967295", "ok: 4294967295"},
      {"u32", "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "error: invalid value: integer `-1`, expected u32"},
      {"u32", "7.0", "error: invalid type: floating point `7.0`, expected u32"},
      {"u32", "1e3", "error: invalid type: floating point `1000.0`, expected u32"},
      {"u32", "null", "error: invalid type: null, expected u32"},
      {"u32", "\"1\"", "error: invalid type: string \"1\", expected u32"},

      {"u64", "18446744073709551615", "ok: 18446744073709551615"},
      {"u64", "-3", "error: invalid value: integer `-3`, expected u64"},
      {"u64", "-9223372036854775808", "error: invalid value: integer `-9223372036854775808`, expected u64"},
      {"u64", "12.5", "error: invalid type: floating point `12.5`, expected u64"},
      {"u64", "18446744073709551616", "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"usize", "3", "ok: 3"},
      {"usize", "-1", "error: invalid value: integer `-1`, expected usize"},
      {"usize", "1.0", "error: invalid type: floating point `1.0`, expected usize"},

      {"i32", "-2147483648", "ok: -2147483648"},
      {"i32", "2147483647", "ok: 2147483647"},
      {"i32", "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},

      {"i64", "-9223372036854775808", "ok: -9223372036854775808"},
      {"i64", "9223372036854775807", "ok: 9223372036854775807"},
      {"i64", "9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"i64", "-1.0", "error: invalid type: floating point `-1.0`, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader_for(c.kind)(parsed(c.json)), c.outcome) << c.kind << " <- " << c.json;
  }
}

TEST(ValueRead, F32BeyondItsRangeBecomesInfinite) {
  // 1e300 is finite as a double but far above the largest float, about 3.4e38. The read succeeds
  // with infinity instead of an error, so code that needs a finite f32 has to check for itself.
  auto r = vr::f32(parsed("1e300"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isinf(*r));
}

}  // namespace
}  // namespace palisor

// The reading engine on probe records of one field: each value kind read from the right kind,
// the wrong kind, out of range, missing, null and defaulted, in the object and the array form.
#include "ai_inputs/record_reader.hpp"

#include <gtest/gtest.h>

#include <map>

namespace palisor::ai_inputs {

// A record with the single field "v" of kind K held in a member of type M.
template <class K, class M, Presence P>
struct Probe {
  // Value-initialised, so a member that no read has set holds 0, false, an empty container or no
  // value instead of something indeterminate.
  M v{};
};

// One partial specialisation describes every probe. Without it the engine would have no name or
// field list for Probe.
template <class K, class M, Presence P>
struct RecordFields<Probe<K, M, P>> {
  // Appears in length messages as "struct Probe", so the expected texts in the case table depend
  // on it.
  static constexpr std::string_view name = "Probe";
  // The kind is spelled out because the member type does not settle it: std::uint64_t serves both
  // U64 and Usize, and std::uint32_t both U32 and Percentage.
  static constexpr auto fields = std::tuple{Field<Probe<K, M, P>, M, K, P>{"v", &Probe<K, M, P>::v}};
};

// A record of two fields for the nested-record kind.
struct Pair {
  std::string a;
  std::optional<double> b;
};

template <>
struct RecordFields<Pair> {
  static constexpr std::string_view name = "Pair";
  // The tuple order is the array order: ["x",2] gives a = "x" and b = 2.0. Swapping the entries
  // would change which arrays are accepted.
  static constexpr auto fields = std::tuple{required("a", &Pair::a), optional("b", &Pair::b)};
};

namespace {

// Values written back as JSON text so that one table can show every kind's result.
Json shown(const std::string& v) { return v; }
Json shown(double v) { return v; }
// bool also satisfies std::integral, but a non-template overload wins over an equally good
// template, so booleans come here.
Json shown(bool v) { return v; }
Json shown(const Json& v) { return v; }
// Keeps the integer's own width and sign until it becomes JSON, so 18446744073709551615 is printed
// in full instead of being rounded through a double.
template <std::integral I>
Json shown(I v) {
  return v;
}
// An absent b is written as null here, not as the "none" of the optional overload below, hence
// {"a":"x","b":null} in the expected texts.
Json shown(const Pair& p) { return Json{{"a", p.a}, {"b", p.b ? Json(*p.b) : Json()}}; }
// The word "none" keeps an empty optional apart from a JSON null that was really stored: the same
// input null shows as "none" for "optional any" and as null for "any".
template <class T>
Json shown(const std::optional<T>& v) {
  return v ? shown(*v) : Json("none");
}
// The order of these overloads matters. For standard library types, a template finds only the
// shown functions declared above it, so the optional overload must come first for a list of
// optional texts to work.
template <class T>
Json shown(const std::vector<T>& v) {
  // Starts as an explicit array so that an empty vector prints as [] and not as null.
  Json out = Json::array();
  // Iterating a std::vector<bool> may yield a proxy instead of a bool. The cast turns it into a
  // real bool, so the right overload is chosen; for other element types it changes nothing.
  for (const auto& e : v) out.push_back(shown(static_cast<const T&>(e)));
  return out;
}
template <class T>
Json shown(const std::map<std::string, T>& v) {
  Json out = Json::object();
  // std::map iterates in key order, so "calm" is shown before "on-task" although the input lists
  // them the other way round.
  for (const auto& [k, e] : v) out[k] = shown(e);
  return out;
}

}  // namespace

// Turns one read into a string, so that probes of different types share one function signature and
// fit in one table. The "ok: " and "error: " prefixes keep a value that was read from being taken
// for a message.
template <class K, class M, Presence P>
std::string read_probe(const char* text) {
  // Being const, the value goes through the engine's non-moving read. The moving read has its own
  // test at the end.
  const Json value = Json::parse(text);
  auto r = read_described<Probe<K, M, P>>(value);
  if (!r) return "error: " + r.error();
  return "ok: " + shown(r->v).dump();
}

namespace {

using Reader = std::string (*)(const char*);

// kind must be a key of readers(), and outcome is the full string from read_probe, prefix
// included.
struct KindCase {
  const char* kind;
  const char* input;
  const char* outcome;
};

// Maps a name used in the cases to the read_probe instantiation for that kind, member type and
// presence. The table is built on the first call and then reused, so the returned reference stays
// valid. A new kind needs an entry here before a case can name it.
const std::map<std::string, Reader>& readers() {
  using P = Presence;
  static const std::map<std::string, Reader> table = {
      {"text", &read_probe<kind::Text, std::string, P::Required>},
      {"f64", &read_probe<kind::F64, double, P::Required>},
      {"u8", &read_probe<kind::U8, std::uint8_t, P::Required>},
      {"u32", &read_probe<kind::U32, std::uint32_t, P::Required>},
      {"u32 count", &read_probe<kind::U32, Count, P::Required>},
      {"u64", &read_probe<kind::U64, std::uint64_t, P::Required>},
      {"usize", &read_probe<kind::Usize, std::uint64_t, P::Required>},
      {"i64", &read_probe<kind::I64, std::int64_t, P::Required>},
      {"boolean", &read_probe<kind::Boolean, bool, P::Required>},
      {"list of text", &read_probe<kind::List<kind::Text>, std::vector<std::string>, P::Required>},
      {"list of boolean", &read_probe<kind::List<kind::Boolean>, std::vector<bool>, P::Required>},
      {"list of list of i64",
       &read_probe<kind::List<kind::List<kind::I64>>, std::vector<std::vector<std::int64_t>>, P::Required>},
      {"map of u32", &read_probe<kind::Map<kind::U32>, std::map<std::string, Count>, P::Required>},
      {"record", &read_probe<kind::Record<Pair>, Pair, P::Required>},
      {"list of record", &read_probe<kind::List<kind::Record<Pair>>, std::vector<Pair>, P::Required>},
      {"any", &read_probe<kind::AnyJson, Json, P::Required>},
      {"optional text", &read_probe<kind::Optional<kind::Text>, std::optional<std::string>, P::Optional>},
      {"optional f64", &read_probe<kind::Optional<kind::F64>, std::optional<double>, P::Optional>},
      {"optional any", &read_probe<kind::Optional<kind::AnyJson>, std::optional<Json>, P::Optional>},
      {"optional record", &read_probe<kind::Optional<kind::Record<Pair>>, std::optional<Pair>, P::Optional>},
      {"list of optional text",
       &read_probe<kind::List<kind::Optional<kind::Text>>, std::vector<std::optional<std::string>>, P::Required>},
      {"non-negative", &read_probe<kind::Optional<kind::NonNegative>, std::optional<double>, P::Defaulted>},
      {"percentage", &read_probe<kind::Percentage, std::uint32_t, P::Required>},
      {"defaulted i64", &read_probe<kind::I64, std::int64_t, P::Defaulted>},
      {"defaulted boolean", &read_probe<kind::Boolean, bool, P::Defaulted>},
      {"defaulted list", &read_probe<kind::List<kind::Text>, std::vector<std::string>, P::Defaulted>},
  };
  return table;
}

// Looks up each case's reader by name, runs it on the input and compares the full text, so both
// the value and the wording are fixed.
TEST(RecordEngine, ReadsEachValueKindByItsRules) {
  // Integer limits are tested on both sides: 255 passes as u8 and 256 fails, and
  // 9223372036854775808 is 2^63, one past the largest i64. A percentage is read as a u32 first, so
  // -1 and 50.0 get the u32 messages, and only then held to 100, so 101 gets its own. That message
  // says time_pct although the field is v, while the non-negative one names the field. -0.0 passes
  // and keeps its sign. On [] a defaulted field reads as its default, but an optional one is a
  // length error.
  const KindCase cases[] = {
      // text
      {"text", R"({"v":"Ana"})", R"(ok: "Ana")"},
      {"text", R"(["Ana"])", R"(ok: "Ana")"},
      {"text", R"({"v":""})", R"(ok: "")"},
      {"text", R"({"v":5})", "error: invalid type: integer `5`, expected a string"},
      {"text", R"({"v":null})", "error: invalid type: null, expected a string"},
      {"text", R"([null])", "error: invalid type: null, expected a string"},
      {"text", R"({})", "error: missing field `v`"},
      {"text", R"([])", "error: invalid length 0, expected struct Probe with 1 element"},
      // numbers
      {"f64", R"({"v":7})", "ok: 7.0"},
      {"f64", R"({"v":-2.5})", "ok: -2.5"},
      {"f64", R"({"v":"7"})", "error: invalid type: string \"7\", expected f64"},
      {"f64", R"({"v":null})", "error: invalid type: null, expected f64"},
      {"u8", R"({"v":255})", "ok: 255"},
      {"u8", R"({"v":256})", "error: invalid value: integer `256`, expected u8"},
      {"u8", R"({"v":-1})", "error: invalid value: integer `-1`, expected u8"},
      {"u8", R"({"v":2.0})", "error: invalid type: floating point `2.0`, expected u8"},
      {"u32", R"({"v":4294967295})", "ok: 4294967295"},
      {"u32", R"({"v":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {"u32", R"({"v":7.0})", "error: invalid type: floating point `7.0`, expected u32"},
      {"u32 count", R"({"v":4294967295})", "ok: 4294967295"},
      {"u32 count", R"({"v":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {"u64", R"({"v":18446744073709551615})", "ok: 18446744073709551615"},
      {"u64", R"({"v":-3})", "error: invalid value: integer `-3`, expected u64"},
      {"u64", R"({"v":12.5})", "error: invalid type: floating point `12.5`, expected u64"},
      {"usize", R"({"v":-1})", "error: invalid value: integer `-1`, expected usize"},
      {"usize", R"({"v":1.0})", "error: invalid type: floating point `1.0`, expected usize"},
      {"i64", R"({"v":-1})", "ok: -1"},
      {"i64", R"({"v":2.5})", "error: invalid type: floating point `2.5`, expected i64"},
      {"i64", R"({"v":"3"})", "error: invalid type: string \"3\", expected i64"},
      {"i64", R"({"v":9223372036854775808})", "error: invalid value: integer `9223372036854775808`, expected i64"},
      // boolean
      {"boolean", R"({"v":true})", "ok: true"},
      {"boolean", R"({"v":1})", "error: invalid type: integer `1`, expected a boolean"},
      {"boolean", R"({"v":"false"})", "error: invalid type: string \"false\", expected a boolean"},
      // lists
      {"list of text", R"({"v":[]})", "ok: []"},
      {"list of text", R"({"v":["a","b"]})", R"(ok: ["a","b"])"},
      {"list of text", R"({"v":{}})", "error: invalid type: map, expected a sequence"},
      {"list of text", R"({"v":null})", "error: invalid type: null, expected a sequence"},
      {"list of text", R"({"v":["a",null]})", "error: invalid type: null, expected a string"},
      {"list of boolean", R"({"v":[true,false]})", "ok: [true,false]"},
      {"list of boolean", R"({"v":[true,null]})", "error: invalid type: null, expected a boolean"},
      {"list of list of i64", R"({"v":[[],[1,-2]]})", "ok: [[],[1,-2]]"},
      {"list of list of i64", R"({"v":[null]})", "error: invalid type: null, expected a sequence"},
      {"list of optional text", R"({"v":["a",null,"c"]})", R"(ok: ["a","none","c"])"},
      {"list of optional text", R"({"v":[1]})", "error: invalid type: integer `1`, expected a string"},
      // maps
      {"map of u32", R"({"v":{"on-task":3,"calm":0}})", R"(ok: {"calm":0,"on-task":3})"},
      {"map of u32", R"({"v":{"x":2.5}})", "error: invalid type: floating point `2.5`, expected u32"},
      {"map of u32", R"({"v":{"x":-1}})", "error: invalid value: integer `-1`, expected u32"},
      {"map of u32", R"({"v":[]})", "error: invalid type: sequence, expected a map"},
      // nested records, in either form, element by element
      {"record", R"({"v":{"a":"x"}})", R"(ok: {"a":"x","b":null})"},
      {"record", R"({"v":["x",2]})", R"(ok: {"a":"x","b":2.0})"},
      {"record", R"({"v":5})", "error: invalid type: integer `5`, expected struct Pair"},
      {"record", R"({"v":null})", "error: invalid type: null, expected struct Pair"},
      {"record", R"({"v":"x"})", "error: invalid type: string \"x\", expected struct Pair"},
      {"record", R"({"v":{}})", "error: missing field `a`"},
      {"list of record", R"({"v":[{"a":"x"},["y",null]]})", R"(ok: [{"a":"x","b":null},{"a":"y","b":null}])"},
      {"list of record", R"({"v":[{"a":"x"},{"a":"y"},{"b":1}]})", "error: missing field `a`"},
      {"list of record", R"({"v":[null]})", "error: invalid type: null, expected struct Pair"},
      // any JSON value: every kind, null included, held as it came
      {"any", R"({"v":null})", "ok: null"},
      {"any", R"([null])", "ok: null"},
      {"any", R"({"v":[1,"a",{"b":null}]})", R"(ok: [1,"a",{"b":null}])"},
      {"any", R"({})", "error: missing field `v`"},
      // optional values: null or absent is none; a wrong kind is still refused
      {"optional text", R"({})", R"(ok: "none")"},
      {"optional text", R"({"v":null})", R"(ok: "none")"},
      {"optional text", R"([null])", R"(ok: "none")"},
      {"optional text", R"([])", "error: invalid length 0, expected struct Probe with 1 element"},
      {"optional text", R"({"v":2})", "error: invalid type: integer `2`, expected a string"},
      {"optional f64", R"({"v":"1"})", "error: invalid type: string \"1\", expected f64"},
      {"optional any", R"({"v":null})", R"(ok: "none")"},
      {"optional any", R"({"v":{"pair":"a"}})", R"(ok: {"pair":"a"})"},
      {"optional record", R"({"v":null})", R"(ok: "none")"},
      {"optional record", R"({"v":1})", "error: invalid type: integer `1`, expected struct Pair"},
      // checked numbers
      {"non-negative", R"({"v":0})", "ok: 0.0"},
      {"non-negative", R"({"v":-0.0})", "ok: -0.0"},
      {"non-negative", R"({"v":12.5})", "ok: 12.5"},
      {"non-negative", R"({"v":null})", R"(ok: "none")"},
      {"non-negative", R"({"v":-5})", "error: v must be finite and non-negative, got -5"},
      {"non-negative", R"({"v":-0.25})", "error: v must be finite and non-negative, got -0.25"},
      {"non-negative", R"({"v":-1e20})", "error: v must be finite and non-negative, got -100000000000000000000"},
      {"non-negative", R"({"v":"3"})", "error: invalid type: string \"3\", expected f64"},
      {"percentage", R"({"v":0})", "ok: 0"},
      {"percentage", R"({"v":100})", "ok: 100"},
      {"percentage", R"({"v":101})", "error: time_pct must be 0..=100, got 101"},
      {"percentage", R"({"v":4294967295})", "error: time_pct must be 0..=100, got 4294967295"},
      {"percentage", R"({"v":50.0})", "error: invalid type: floating point `50.0`, expected u32"},
      {"percentage", R"({"v":-1})", "error: invalid value: integer `-1`, expected u32"},
      // defaults: absent key or missing element only; null is refused
      {"defaulted i64", R"({})", "ok: 0"},
      {"defaulted i64", R"([])", "ok: 0"},
      {"defaulted i64", R"([4])", "ok: 4"},
      {"defaulted i64", R"({"v":null})", "error: invalid type: null, expected i64"},
      {"defaulted i64", R"([1,2])", "error: invalid length 2, expected fewer elements in array"},
      {"defaulted boolean", R"({})", "ok: false"},
      {"defaulted boolean", R"({"v":null})", "error: invalid type: null, expected a boolean"},
      {"defaulted list", R"({})", "ok: []"},
      {"defaulted list", R"({"v":null})", "error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto it = readers().find(c.kind);
    // Asserted because the next line dereferences the iterator. A misspelt kind therefore ends the
    // test there, and the cases after it do not run.
    ASSERT_NE(it, readers().end()) << c.kind;
    // Expected rather than asserted, so one failing case does not hide the rest. The streamed kind
    // and input tell which row failed.
    EXPECT_EQ(it->second(c.input), c.outcome) << c.kind << " <- " << c.input;
  }
}

// Reads Pair at the top level, without a probe around it, to show that the outermost value is held
// to the same rule as a nested record.
TEST(RecordEngine, RefusesAValueThatIsNeitherObjectNorArray) {
  // Covers an integer, null, a boolean, a string and a fraction. The string spells the record's
  // own name, which must make no difference.
  for (const char* text : {"5", "null", "true", "\"Pair\"", "2.5"}) {
    const Json value = Json::parse(text);
    auto r = read_described<Pair>(value);
    ASSERT_FALSE(r) << text;
    // The expected text is built by invalid_type from the same value, so this checks which message
    // is chosen. The exact wording is fixed by the "record" rows of the case table.
    EXPECT_EQ(r.error(), value_read::invalid_type(value, "struct Pair")) << text;
  }
}

TEST(RecordEngine, MovesTextsAndJsonValuesOutOfAnOwnedInput) {
  using AnyProbe = Probe<kind::List<kind::AnyJson>, std::vector<Json>, Presence::Required>;
  // The list holds an object with a nested array and a plain string, so both a deep value and a
  // text are followed through the move.
  Json input = Json::parse(R"({"v":[{"deep":[1,2,3]},"text"]})");
  // Copied before anything is read. It feeds the const read and afterwards shows whether that read
  // changed its argument.
  const Json copy = input;
  auto from_copy = read_described<AnyProbe>(copy);
  ASSERT_TRUE(from_copy);
  EXPECT_EQ(copy, input);  // the const form leaves its input whole

  // std::move gives up the input, so the comparison below uses from_copy, which was read earlier
  // and shares nothing with it.
  auto moved = read_input<AnyProbe>(std::move(input));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->v, from_copy->v);
  // The values now live in the record only: the owned input gave them up.
  EXPECT_TRUE(input["v"][0].is_null());
  // A JSON value that has been moved from is left null. Had the element been copied, it would
  // still be the string "text".
  EXPECT_TRUE(input["v"][1].is_null());
}

}  // namespace
}  // namespace palisor::ai_inputs

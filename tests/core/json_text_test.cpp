// The text writer against the shell's writer of the same tree: every kind of value, nested
// members and pieces, byte for byte.
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace palisor {
namespace {

// The shell's writer (headless reply lines): compact, UTF-8 passed through, invalid UTF-8 replaced.
std::string shell_text(const OrderedJson& value) {
  // The default error handler throws on invalid UTF-8, which would end the test at texts such as
  // "bad \xff\xfe bytes".
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

TEST(JsonTextWriterTest, EveryKindOfValueIsWrittenAsTheTreeWouldBe) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> texts = {
      "",       "plain",           "quote \" backslash \\ slash /", "tab\tnewline\nreturn\r\x01\x1f\x7f",
      "Zoë 名前 🙂", "line\u2028paragraph\u2029", "bad \xff\xfe bytes", "cut \xe2\x80",
  };
  // JSON has no infinity or NaN; the library's dump writes null for them, so the writer has to do
  // the same.
  const std::vector<double> reals = {0.0, -0.0, 1.0, 0.1, 1e-7, 5e20, 1e300, 123456789.125, -2.5, inf, -inf,
                                     std::nan("")};
  const std::vector<std::int64_t> integers = {0, -1, 42, std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
  // "huge" exceeds 64 bits and is therefore parsed as a double, while "big" and "neg" sit at the
  // ends of the integer ranges and stay exact.
  const Json document = Json::parse(
      R"({"z":[1,2.5,"x\u2028",null,true],"a":{"big":18446744073709551615,"huge":123456789012345678901234567890,)"
      R"("neg":-9223372036854775808,"e":1e-300},"ü":"名"})");
  OrderedJson ordered = OrderedJson::object();
  ordered["second"] = 2;
  ordered["first"] = OrderedJson::array({nullptr, "ä"});

  // The tree and the writer receive the same values in the same order, one step at a time. A new
  // kind of value must be added to both, or the final comparison fails.
  JsonTextWriter out;
  OrderedJson tree = OrderedJson::array();
  out.begin_array();
  for (std::string text : texts) {
    // The tree has to take its copy first, because the next line moves the text away.
    tree.push_back(text);
    out.value(std::move(text));
  }
  for (double real : reals) {
    tree.push_back(real);
    out.value(real);
  }
  for (std::int64_t integer : integers) {
    tree.push_back(integer);
    out.value(integer);
  }
  tree.push_back(nullptr);
  out.null();
  tree.push_back(true);
  out.value(true);
  tree.push_back(false);
  out.value(false);
  // The tree gets a converted copy, but the writer is given the Json itself, whose members come
  // sorted by name.
  tree.push_back(OrderedJson(document));
  out.value(document);
  tree.push_back(ordered);
  out.value(ordered);
  tree.push_back(OrderedJson::array());
  out.begin_array();
  out.end_array();
  // An object member by member, keys needing escapes included, with nested containers.
  OrderedJson object = OrderedJson::object();
  object["k\"ey\u2028"] = OrderedJson::object();
  object["empty"] = OrderedJson::array();
  object["n"] = nullptr;
  tree.push_back(object);
  out.begin_object();
  // The key is passed in already escaped form, and exactly one value or container has to follow
  // it. Keys come in the order the object above received them, since OrderedJson keeps that order.
  out.key(JsonTextWriter::written_key("k\"ey\u2028"));
  out.begin_object();
  out.end_object();
  out.key(JsonTextWriter::written_key("empty"));
  out.begin_array();
  out.end_array();
  out.key(JsonTextWriter::written_key("n"));
  out.null();
  out.end_object();
  out.end_array();

  const WrittenJson written = std::move(out).finish();
  EXPECT_EQ(written.joined(), shell_text(tree));
}

TEST(JsonTextWriterTest, ALongListIsWrittenInPiecesThatJoinToTheWholeText) {
  JsonTextWriter out;
  OrderedJson tree = OrderedJson::array();
  out.begin_array();
  // Each row takes about 50 bytes with its quotes and comma, so the whole text is roughly 2 MB.
  for (int i = 0; i < 40'000; ++i) {
    std::string text = "row " + std::to_string(i) + std::string(40, 'x');
    tree.push_back(text);
    out.value(std::move(text));
  }
  out.end_array();
  const WrittenJson written = std::move(out).finish();
  // With a single piece, the comparison below would say nothing about how pieces join.
  EXPECT_GT(written.pieces.size(), 1u);
  EXPECT_EQ(written.joined(), shell_text(tree));
}

}  // namespace
}  // namespace palisor

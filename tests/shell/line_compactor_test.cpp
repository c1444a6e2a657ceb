// The compacted form of an input line against the line itself: the loop reads the same value from
// both, or refuses both in the same words (a table of escapes at every edge, every damaged copy of
// a few call lines and a soup of escapes, each split between two writes at every place), the count
// is what the line decodes to, and the compacted line takes at most two bytes for each byte counted.
#include "platform/shell/line_compactor.hpp"
#include "platform/shell/line_json_parser.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "line_mutations.hpp"
#include "typed_json_text.hpp"

namespace palisor::shell {
namespace {

using CompactedJson = nlohmann::json;

struct Compacted {
  std::string text;
  std::size_t counted = 0;
};

// The line written to a compactor in two pieces, split after `split` bytes, each write within the
// room the compactor asks of its caller.
Compacted compact(std::string_view line, std::size_t split) {
  LineCompactor compactor;
  // Room past what is asked, so that a write beyond it is seen by the checks, not by the heap.
  std::string out(2 * line.size() + 3 * LineCompactor::kMostHeld, '\0');
  const std::size_t first = compactor.add(line.data(), split, out.data());
  EXPECT_LE(first, split + LineCompactor::kMostHeld) << "the first write of " << line.size() << " bytes";
  const std::size_t second = compactor.add(line.data() + split, line.size() - split, out.data() + first);
  EXPECT_LE(second, line.size() - split + LineCompactor::kMostHeld) << "the second write of " << line.size() << " bytes";
  const std::size_t last = compactor.finish(out.data() + first + second);
  EXPECT_LE(last, LineCompactor::kMostHeld);
  out.resize(first + second + last);
  return Compacted{out, compactor.counted()};
}

// What the loop makes of a line (headless_loop.cpp's checks before the parse, then the parse).
std::string loop_reading(std::string_view line, LineText form) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) return "a NUL byte";
  if (line.starts_with("\xEF\xBB\xBF")) return "a byte-order mark";
  if (line.find_first_not_of(" \t") == std::string_view::npos) return "blank";
  CompactedJson value;
  const auto parsed = parse_line_json(line, 128, value, form);
  if (!parsed) return parsed.error() == LineJsonError::TooDeep ? "too deep" : "not JSON";
  return testing::typed_json_text(value);
}

// The loop reads the compacted line as the line itself, however it was split, and the compacted
// line keeps within twice its count.
void expect_read_alike(const std::string& line) {
  const std::string expected = loop_reading(line, LineText::Json);
  for (std::size_t split = 0; split <= line.size(); ++split) {
    const Compacted compacted = compact(line, split);
    ASSERT_EQ(loop_reading(compacted.text, LineText::Compacted), expected) << line << ", split after " << split;
    ASSERT_LE(compacted.text.size(), 2 * compacted.counted) << line;
  }
}

TEST(LineCompactorTest, TheLoopReadsTheCompactedLineAsTheLineItself) {
  const std::vector<std::string> lines = {
      // Every escape JSON has, and each character written as a \u escape at its edges.
      R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0000\u0001\u0007\u0008\u0009\u000a\u000B\u000c\u000D\u000e\u001F\u0020"])",
      R"(["\u0022\u005c\u005C\u002F\u0041\u007f\u0080\u00e9\u07FF\u0800\u20ac\uFFFF\uFEFF"])",
      // Surrogates: pairs, halves alone, a high half before another escape, cut or malformed.
      R"(["\ud83d\ude00\uDBFF\uDFFF\uD800\uDC00"])", R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])",
      R"(["\ud83d\ud83d\ude00"])", R"(["\ude00\ud83d"])", R"(["\ud83dx"])", R"(["\ud83d\n"])", R"(["\ud83d\"])",
      R"(["\ud83d\u12"])", R"(["\ud83d\u12345"])", R"(["\ud83d\uZZZZ"])", R"(["\ud83d\)", R"(["\ud83d\u)",
      // Escapes JSON has not, and what could end one otherwise once it is written shorter.
      R"(["\u12"])", R"(["\u12\u0041B"])", R"(["\uZZ"])", R"(["\x"])", R"(["\0"])", R"(["\q\u0030"])",
      "[\"\\\x01\"]", "[\"\\\x1F\"]", "[\"\\\x7F\"]", std::string("[\"\\\0\"]", 6), "[\"\\\xC3\xA9\"]",
      // Raw bytes a string may not hold, and NUL bytes in and out of strings.
      "[\"\x01\"]", "[\"a\tb\"]", std::string("[\"a\0\"]", 6), std::string("[1]\0", 4), "[\"\xC3\"]", "[\"\xC3\\u00a9\"]",
      "[\"\xE2\x82\\u0041\"]", "[\"\\u00c3\xA9\"]",
      // Escapes outside strings, strings that do not end, quotes in member names.
      R"([1,\u0041])", R"(\"a")", R"(["unterminated\u0041)", R"(["ends in a backslash\)", R"({"\u0041\"":1})",
      // What the loop looks at before parsing: a carriage return, a byte-order mark, white space.
      "[\"\\u0041\"]\r", "[\"a\r", "[\"a\\\r", "\xEF\xBB\xBF[1]", "[\"\xEF\xBB\xBF\"]", " \t ", "", "[\"\\u0020\"]",
      // Nesting past the limit before and after a faulty escape.
      std::string(129, '[') + R"("\u0041")" + std::string(129, ']'), "[\"\\q\"," + std::string(129, '['),
  };
  for (const std::string& line : lines) expect_read_alike(line);
}

TEST(LineCompactorTest, DamagedCallLinesReadAlike) {
  const std::string lines[] = {
      R"({"call":7,"window":"main","cmd":"unlock","args":{"passphrase":"horse \u00e9 \"battery\" \u0001\/"}})",
      R"({"call":"id-2","window":"main","cmd":"list","args":{"s":"\ud83d\ude00\ud83d\u0041\ude00\u0022\u005c"}})",
  };
  for (const std::string& line : lines) {
    for (const std::string& damaged : testing::line_mutations(line)) expect_read_alike(damaged);
  }
}

// Strings of escapes drawn at random from those at the edges, each split at every place.
TEST(LineCompactorTest, ASoupOfEscapesReadsAlike) {
  const std::vector<std::string> pieces = {
      R"(\")", R"(\\)", R"(\/)", R"(\n)", R"(\u0000)", R"(\u0001)", R"(\u001f)", R"(\u0022)", R"(\u005c)",
      R"(\u0041)", R"(\u00e9)", R"(\u20ac)", R"(\ud83d)", R"(\ude00)", R"(\udbff)", R"(\udfff)", R"(\u)", R"(\u1)",
      R"(\q)", R"(\)", "\\\x01", "a", "\xC3\xA9", "\xC3", "\"", "u", "0", "1f", "\x01",
  };
  std::mt19937 draw(20240601);
  for (int i = 0; i < 3000; ++i) {
    std::string line = "[\"";
    const std::size_t count = 1 + draw() % 6;
    for (std::size_t p = 0; p < count; ++p) line += pieces[draw() % pieces.size()];
    line += "\"]";
    expect_read_alike(line);
  }
}

// The count is what the line decodes to: each byte outside its strings, each string's bytes once
// decoded (a surrogate half alone is U+FFFD, three bytes), an escape JSON has not as it was written.
TEST(LineCompactorTest, CountsWhatTheLineDecodesTo) {
  const struct {
    const char* line;
    std::size_t counted;
  } cases[] = {
      {R"(["abc"])", 7},
      {R"(  [ "a" ] )", 10},
      {R"(["\"\\\/\t"])", 8},
      {R"(["\u0041\u0001\u0000"])", 7},
      {R"(["\u00e9\u20ac"])", 9},
      {R"(["\ud83d\ude00"])", 8},
      {R"(["\ud83d"])", 7},
      {R"(["\ude00\ud83d"])", 10},
      {R"(["\ud83d\ud83d\ude00"])", 11},
      {R"(["\q"])", 6},
      {R"(["\u12"])", 8},
      {R"(["cut \ud83d)", 9},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= std::string_view(c.line).size(); ++split) {
      EXPECT_EQ(compact(c.line, split).counted, c.counted) << c.line << ", split after " << split;
    }
  }
}

// Runs of the escapes a write turns into its longest forms, in one write and split: each within
// the room asked of its caller (compact checks it).
TEST(LineCompactorTest, AWriteTakesNoMoreRoomThanItsBytesAndWhatItHeld) {
  for (const std::string& escape : {std::string("\\\0", 2), std::string("\\q"), std::string("\\ud83d"),
                                    std::string("\\ud83d\\"), std::string("\\u12"), std::string("\\u0001")}) {
    std::string line = "[\"";
    for (int i = 0; i < 1000; ++i) line += escape;
    line += "\"]";
    for (std::size_t split : {std::size_t{0}, std::size_t{3}, line.size() / 2 + 1}) compact(line, split);
  }
}

TEST(LineCompactorTest, EscapesAreWrittenInTheirShortestForm) {
  EXPECT_EQ(compact(R"(["\u0041\u00e9\ud83d\ude00\/\u0022\u000a\u0001\u0000"])", 0).text,
            "[\"A\xC3\xA9\xF0\x9F\x98\x80/\\\"\\n\\\x01\\0\"]");
  EXPECT_EQ(compact(R"(["\ud83d"])", 0).text, R"(["\ud83d"])") << "a half alone is no longer written shorter";
  EXPECT_EQ(compact(R"([\u0041])", 0).text, R"([\u0041])") << "outside a string nothing is an escape";
}

}  // namespace
}  // namespace palisor::shell

// The input's line bound counts each JSON string escape as what it decodes to, whatever way the
// bytes arrive (every split of the line between two reads, a line behind another one), and a line
// refused for its length leaves its head for the refusal.
#include "platform/shell/input_lines.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace palisor::shell {
namespace {

constexpr std::size_t kLimit = 8;  // what a line may decode to, in bytes

struct CountCase {
  const char* name;
  std::string line;  // without its line feed
  bool fits;
};

const CountCase kCountCases[] = {
    {"plain at the bound", "12345678", true},
    {"plain past it", "123456789", false},
    {"quotes two bytes for one", R"(\"\"\"\"\"\"\"\")", true},
    {"quotes past it", R"(\"\"\"\"\"\"\"\"\")", false},
    {"backslashes escape each other", R"(\\\\\\\\\\\\\\\\)", true},
    {"an escaped backslash before u", R"(\\u0041012)", false},  // one backslash and eight bytes
    {"latin letters two bytes each", R"(\u00e9\u00E9\u00e9\u00e9)", true},
    {"latin letters past it", R"(\u00e9\u00e9\u00e9\u00e9a)", false},
    {"ascii escapes one byte each", R"(\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041)", true},
    {"three-byte letters", R"(\u20ac\u20acab)", true},
    {"surrogate pairs four bytes each", R"(\uD83D\uDE00\uD83D\uDE00)", true},
    {"surrogate pairs past it", R"(\uD83D\uDE00\uD83D\uDE00a)", false},
    {"a broken escape counts as written", R"(\u00zz123)", false},  // not JSON: the parse refuses it
};

// Feeds the pieces in turn and takes every whole line after each; answers the lines taken, a
// refused one as "refused:" and the head kept of it.
std::vector<std::string> feed(std::initializer_list<std::string> pieces) {
  InputLines lines(kLimit);
  std::vector<std::string> taken;
  for (const std::string& piece : pieces) {
    if (lines.add(piece.data(), piece.size()) == InputLines::Read::Overlong) {
      taken.push_back("refused:" + lines.take_refused_head());
    }
    for (auto line = lines.next(); line; line = lines.next()) {
      taken.push_back(line->overlong ? "refused:" + std::string(line->text) : std::string(line->text));
      lines.pop();
    }
  }
  return taken;
}

TEST(InputLinesTest, TheBoundCountsWhatTheStringsDecodeToHoweverTheBytesArrive) {
  for (const CountCase& c : kCountCases) {
    const std::string whole = c.line + "\n";
    for (const std::string before : {"", "x\n"}) {
      for (std::size_t split = 0; split <= whole.size(); ++split) {
        const std::vector<std::string> taken = feed({before + whole.substr(0, split), whole.substr(split)});
        const std::string where = std::string(c.name) + ", split after " + std::to_string(split) +
                                  (before.empty() ? "" : ", behind a line");
        ASSERT_EQ(taken.size(), before.empty() ? 1u : 2u) << where;
        if (c.fits) {
          EXPECT_EQ(taken.back(), c.line) << where;
        } else {
          const std::string head = taken.back().substr(std::string("refused:").size());
          EXPECT_TRUE(taken.back().starts_with("refused:") && !head.empty() && c.line.starts_with(head))
              << where << ": " << taken.back();
        }
      }
    }
  }
}

TEST(InputLinesTest, ARefusedLineKeepsItsFirstBytesForItsRefusal) {
  InputLines lines(kLineHeadBytes * 2);
  const std::string line = R"({"call":7,"cmd":"export")" + std::string(kLineHeadBytes * 3, 'a');
  EXPECT_EQ(lines.add(line.data(), line.size()), InputLines::Read::Overlong);
  EXPECT_EQ(lines.take_refused_head(), line.substr(0, kLineHeadBytes));
  const std::string rest = "aaa\n{}\n";
  EXPECT_EQ(lines.add(rest.data(), rest.size()), InputLines::Read::Data);
  auto next = lines.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "{}");
}

}  // namespace
}  // namespace palisor::shell

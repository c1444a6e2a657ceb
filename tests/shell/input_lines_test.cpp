// The lines the headless loop holds: taken from the reader's backlog, the whole lines at its front
// whichever part of it is the longer (the rest stays there, in order), the unterminated rest as the
// last line once the input ended, and each line's bytes wiped once it has been acted on.
#include "platform/shell/input_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::shell {
namespace {

// A backlog holding `text`.
void fill(WipedBuffer& backlog, const std::string& text) { backlog.append(text.data(), text.size()); }

std::vector<std::string> take_all(InputLines& lines) {
  std::vector<std::string> taken;
  while (auto line = lines.next()) {
    taken.emplace_back(line->text);
    lines.pop();
  }
  return taken;
}

TEST(InputLinesTest, TakesTheWholeLinesAtTheFrontOfTheBacklogAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string whole;
    std::string rest;  // the line begun, left in the backlog
    std::vector<std::string> lines;
  };
  const std::string long_line(200u << 10, 'x');
  const Case cases[] = {
      {"lines shorter than the rest", "one\n\ntwo\n", long_line, {"one", "", "two"}},
      {"a line longer than the rest", long_line + "\n", "begun", {long_line}},
      {"no rest", "a\nb\n", "", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WipedBuffer backlog;
    fill(backlog, c.whole + c.rest);
    InputLines lines;
    lines.take(backlog, c.whole.size());
    EXPECT_EQ(std::string(backlog.data(), backlog.size()), c.rest);
    EXPECT_EQ(take_all(lines), c.lines);
    // More lines later, behind what is left.
    fill(backlog, "\nlater\n");
    lines.take(backlog, backlog.size());
    EXPECT_EQ(take_all(lines), (std::vector<std::string>{c.rest, "later"}));
    EXPECT_EQ(backlog.size(), 0u);
  }
}

TEST(InputLinesTest, TheUnterminatedRestIsTheLastLineOnceTheInputEnded) {
  WipedBuffer backlog;
  fill(backlog, "first\nrest");
  InputLines lines;
  lines.take(backlog, backlog.size());
  EXPECT_EQ(take_all(lines), std::vector<std::string>{"first"});
  lines.end();
  EXPECT_EQ(take_all(lines), std::vector<std::string>{"rest"});
  EXPECT_FALSE(lines.next());
}

TEST(InputLinesTest, ALineIsWipedWhenItIsActedOn) {
  WipedBuffer backlog;
  fill(backlog, "passphrase-1\nnext\n");
  InputLines lines;
  lines.take(backlog, backlog.size());
  ASSERT_EQ(lines.next()->text, "passphrase-1");
  const char* where = lines.line_data();
  lines.pop();
  // The storage stays while "next" waits: the line acted on is zero there now, its line feed too.
  EXPECT_EQ(std::string(where, 13), std::string(13, '\0'));
  EXPECT_EQ(lines.next()->text, "next");
}

}  // namespace
}  // namespace palisor::shell

// The refusal of a line not acted on, read from its head: the id it answers is one the head shows
// whole, never the start of a number the head cuts.
#include "platform/shell/refused_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::shell {
namespace {

TEST(RefusedLineTest, AnswersOnlyAnIdTheHeadShowsWhole) {
  struct Case {
    std::string head;
    std::string expected;
  };
  const std::string window = R"({"window":")" + std::string(40, 'w') + R"(",)";
  const std::vector<Case> cases = {
      {R"({"call":12345,"cmd":"export_figure","args":{"svg":")", R"({"reply":12345,"err":"command export_figure was not run: too long"})"},
      {R"({"cmd":"export_figure","call":12345})", R"({"reply":12345,"err":"command export_figure was not run: too long"})"},
      {R"({"cmd":"export_figure","call":"a7","args":)", R"({"reply":"a7","err":"command export_figure was not run: too long"})"},
      // Cut inside the number: "1" would be another call's id.
      {window + R"("cmd":"export_figure","call":123)", R"({"error":"no id"})"},
      {R"({"request":98)", R"({"error":"no id"})"},
      {R"({"request":98,"x":1})", R"({"error":"request: the line was not read: too long","request":98})"},
      // Cut inside a text id.
      {R"({"cmd":"export_figure","call":"a7)", R"({"error":"no id"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(refusal_of_line(c.head, "too long", "no id").dump(), c.expected);
  }
}

}  // namespace
}  // namespace palisor::shell

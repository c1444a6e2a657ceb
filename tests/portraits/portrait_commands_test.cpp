// The portrait commands through the dispatcher on both real databases: any JSON value stored as
// its compact text and read back, replacement, deletion (also by the student's cascade), the
// foreign-key refusal, stored text that does not parse, and the demonstration database while the
// main one is unavailable.
#include "portraits/commands.hpp"

#include "core/json.hpp"
#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::portraits {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Runs each test body against one database chosen by the parameter: false is the main one, true
// the demonstration one. A test goes through call() and stored() so that both follow that choice.
class PortraitCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  // Reads the column with plain SQL, past the commands, so a test sees the exact stored text and
  // not a value that was parsed and written out again.
  std::string stored(const std::string& student) {
    return world_.query(demo(), "SELECT content FROM portraits WHERE student_id = '" + student + "'");
  }

  // GoogleTest builds a new fixture for each test, so no portrait carries over. The tests count on
  // students s1 and s2 being there already, since saves for them pass the foreign key.
  RecordCommandWorld world_{portrait_commands()};
};

TEST_P(PortraitCommandsTest, AnyJsonValueIsStoredCompactAndReadBackEqual) {
  // A student without a portrait is a successful null, not an error.
  EXPECT_EQ(call("get_portrait", {{"studentId", "s1"}}), "ok null");

  struct Case {
    Json content;
    std::string text;  // the stored column text
  };
  // The cases are saved in turn for the same student. The first shows that spaces go and object
  // keys come out sorted. The null case is last on purpose for the count below: a saved null
  // leaves a row holding "null", although reading it looks the same as having no portrait.
  const std::vector<Case> cases = {
      {Json::parse(R"({ "b": [1, 2.5, {"y": null, "x": true}], "a": "Ada" })"),
       R"({"a":"Ada","b":[1,2.5,{"x":true,"y":null}]})"},
      {Json::parse(R"([3, "two", {}])"), R"([3,"two",{}])"},
      {"abc", R"("abc")"},
      {-12.75, "-12.75"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", c.content}}), "ok null") << c.text;
    EXPECT_EQ(stored("s1"), c.text);
    // Takes the answer as a value instead of text, so the comparison is between JSON values.
    const shell::CallAnswer got = world_.answer("get_portrait", {{"studentId", "s1"}}, demo());
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(Json(got.value), c.content) << c.text;
  }
  // Each save replaced the one before; the other student and the other database have none.
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM portraits"), "1");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s2"}}), "ok null");
  // The negated flag asks the database this run did not write to.
  EXPECT_EQ(world_.call("get_portrait", {{"studentId", "s1"}}, !demo()), "ok null");
}

TEST_P(PortraitCommandsTest, ASecondSaveReplacesTheWholeDocument) {
  ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", {{"summary", "old"}, {"strengths", {"a"}}}}}),
            "ok null");
  // The second document lacks "strengths". If saving merged members, the old list would still show
  // up in the read below.
  ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", {{"summary", "new"}}}}), "ok null");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s1"}}), R"(ok {"summary":"new"})");
}

TEST_P(PortraitCommandsTest, DeletionRemovesThePortraitAndAcceptsStudentsWithout) {
  ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", {{"k", 1}}}}), "ok null");
  ASSERT_EQ(call("save_portrait", {{"studentId", "s2"}, {"content", {{"k", 2}}}}), "ok null");
  EXPECT_EQ(call("delete_portrait", {{"studentId", "s1"}}), "ok null");
  // Deleting again, or for an unknown student, succeeds just like the first deletion, so a caller
  // need not check beforehand.
  EXPECT_EQ(call("delete_portrait", {{"studentId", "s1"}}), "ok null");
  EXPECT_EQ(call("delete_portrait", {{"studentId", "nobody"}}), "ok null");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s1"}}), "ok null");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s2"}}), R"(ok {"k":2})");

  // Deleting the student takes its portrait along.
  world_.exec(demo(), "DELETE FROM students WHERE id = 's2'");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s2"}}), "ok null");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM portraits"), "0");
}

TEST_P(PortraitCommandsTest, RefusalsLeaveTheTableAsItWas) {
  ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", "kept"}}), "ok null");
  // No student has the id "ghost", so the foreign key refuses the row. The count of 1 below shows
  // that nothing was left behind.
  EXPECT_EQ(call("save_portrait", {{"studentId", "ghost"}, {"content", {{"k", 1}}}}),
            R"(err "FOREIGN KEY constraint failed")");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM portraits"), "1");
  EXPECT_EQ(stored("s1"), R"("kept")");

  // An absent content key is refused, unlike an explicit null, which is a value that can be
  // stored.
  EXPECT_EQ(call("save_portrait", {{"studentId", "s1"}}),
            R"(err "invalid args `content` for command `save_portrait`: command save_portrait missing required key content")");
  // rfind with position 0 matches only at the start, so this pins the beginning of the message and
  // leaves the wording after it open.
  EXPECT_EQ(call("get_portrait", {{"studentId", 3}}).rfind("err \"invalid args `studentId` for command `get_portrait`", 0),
            0u);
  EXPECT_EQ(stored("s1"), R"("kept")");
}

TEST_P(PortraitCommandsTest, StoredTextThatDoesNotParseFailsTheReadAndStays) {
  // Plain SQL puts the text in place, because the save command writes serialised JSON and could
  // not produce it.
  world_.exec(demo(), "INSERT INTO portraits (student_id, content) VALUES ('s1', '{\"a\":1} x')");
  // The expected error comes from parsing the same text here, so the test follows the parser's
  // wording; dump() adds the quotes and escapes that the answer carries.
  EXPECT_EQ(call("get_portrait", {{"studentId", "s1"}}), "err " + Json(parse_json("{\"a\":1} x").error()).dump());
  EXPECT_EQ(stored("s1"), "{\"a\":1} x");
  // A save replaces it with readable text.
  ASSERT_EQ(call("save_portrait", {{"studentId", "s1"}, {"content", {{"a", 1}}}}), "ok null");
  EXPECT_EQ(call("get_portrait", {{"studentId", "s1"}}), R"(ok {"a":1})");
}

INSTANTIATE_TEST_SUITE_P(MainAndDemo, PortraitCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

// Not parameterised, since it needs both databases in one world: the main one refusing and the
// demonstration one working.
TEST(PortraitUnavailableTest, TheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{portrait_commands()};
  world.exec(false, "INSERT INTO portraits (student_id, content) VALUES ('s1', '\"main\"')");
  // From here until the reason is cleared, commands on the main database answer with this exact
  // text as their error.
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";

  EXPECT_EQ(world.call("get_portrait", {{"studentId", "s1"}}), refused);
  EXPECT_EQ(world.call("save_portrait", {{"studentId", "s1"}, {"content", "x"}}), refused);
  EXPECT_EQ(world.call("delete_portrait", {{"studentId", "s1"}}), refused);

  EXPECT_EQ(world.call("save_portrait", {{"studentId", "s1"}, {"content", "demo"}}, true), "ok null");
  EXPECT_EQ(world.call("get_portrait", {{"studentId", "s1"}}, true), R"(ok "demo")");
  EXPECT_EQ(world.call("delete_portrait", {{"studentId", "s1"}}, true), "ok null");
  EXPECT_EQ(world.call("get_portrait", {{"studentId", "s1"}}, true), "ok null");

  world.dbs().state()->clear_unavailability_reason();
  // Reading "main" again proves that the refused save and the refused deletion did not touch the
  // row.
  EXPECT_EQ(world.call("get_portrait", {{"studentId", "s1"}}), R"(ok "main")");
}

}  // namespace
}  // namespace palisor::portraits

// The definition and ABC tag-set commands through the dispatcher on both real databases: the
// scope filter, the insert-or-replace by id, the stored compact text and the parsed read, rows
// whose stored values are not what the commands write, deletion, and the main database while it is
// unavailable.
#include "student_definitions/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::student_definitions {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// The fixture sends commands through a RecordCommandWorld and compares answers as text, "ok" or
// "err" followed by JSON. The tests using it run twice, once per database, with demo() choosing
// which one both the commands and the direct SQL use. Direct SQL checks what was stored, or plants
// rows the commands would not write. A separate test without the parameter needs both databases at
// once, because it makes the main one unavailable and expects the demo one to go on working.
class StudentDefinitionCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string define(const std::string& id, const std::string& student, const std::string& scope, Json content) {
    return call("set_student_definition",
                {{"id", id}, {"studentId", student}, {"scope", scope}, {"content", std::move(content)}});
  }
  // "id@scope" of the definitions the read answers, sorted by id (the read has no order).
  std::string definitions(Json args) {
    // The rows are needed as parsed JSON here, so this asks for the answer itself and not for the
    // text that call() gives.
    const shell::CallAnswer answer = world_.answer("get_student_definitions", std::move(args), demo());
    // A failed read comes back as "err ..." so that it cannot pass for the empty string, which
    // stands for no rows.
    if (!answer.ok) return "err " + answer.value.dump();
    std::vector<std::string> items;
    for (const auto& row : answer.value) items.push_back(row["id"].get<std::string>() + "@" + row["scope"].get<std::string>());
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  }
  // The table name is pasted into the SQL, so pass only fixed names. The result is text, which is
  // why callers compare with "0" or "1".
  std::string count(const std::string& table) { return world_.query(demo(), "SELECT COUNT(*) FROM " + table); }

  RecordCommandWorld world_{student_definition_commands()};
};

TEST_P(StudentDefinitionCommandsTest, DefinitionsReadByStudentAndScope) {
  ASSERT_EQ(define("d1", "s1", "home", {{"t", 1}}), "ok null");
  ASSERT_EQ(define("d2", "s1", "", {{"t", 2}}), "ok null");
  ASSERT_EQ(define("d3", "s1", "home", {{"t", 3}}), "ok null");
  ASSERT_EQ(define("d4", "s2", "home", {{"t", 4}}), "ok null");

  EXPECT_EQ(definitions({{"studentId", "s1"}}), "d1@home,d2@,d3@home");
  // A null scope means no filter, just like an absent one. The empty string is a real filter and
  // finds only d2, and the match is case-sensitive, so "Home" finds nothing.
  EXPECT_EQ(definitions({{"studentId", "s1"}, {"scope", nullptr}}), "d1@home,d2@,d3@home");
  EXPECT_EQ(definitions({{"studentId", "s1"}, {"scope", ""}}), "d2@");
  EXPECT_EQ(definitions({{"studentId", "s1"}, {"scope", "Home"}}), "");
  EXPECT_EQ(definitions({{"studentId", "nobody"}}), "");

  const shell::CallAnswer one = world_.answer("get_student_definitions", {{"studentId", "s2"}}, demo());
  ASSERT_TRUE(one.ok);
  // The whole answer is pinned once: content is a JSON object and not a quoted string, and the
  // keys come out in alphabetical order.
  EXPECT_EQ(one.value.dump(), R"([{"content":{"t":4},"id":"d4","scope":"home","studentId":"s2"}])");
  // The same question to the other database finds nothing, so the writes above went only to the
  // one selected.
  EXPECT_EQ(world_.call("get_student_definitions", {{"studentId", "s2"}}, !demo()), "ok []");
}

TEST_P(StudentDefinitionCommandsTest, ASetWithTheSameIdMovesTheRow) {
  ASSERT_EQ(define("d", "s1", "home", {{"v", 1}}), "ok null");
  // Student and scope both change under the id "d". One row must remain, and the old student must
  // no longer see it.
  ASSERT_EQ(define("d", "s2", "school", {{"v", 2}}), "ok null");
  EXPECT_EQ(count("student_definitions"), "1");
  EXPECT_EQ(definitions({{"studentId", "s1"}}), "");
  EXPECT_EQ(definitions({{"studentId", "s2"}}), "d@school");

  ASSERT_EQ(call("set_student_abc_tags", {{"id", "t"}, {"studentId", "s1"}, {"content", 1}}), "ok null");
  ASSERT_EQ(call("set_student_abc_tags", {{"id", "t"}, {"studentId", "s2"}, {"content", 2}}), "ok null");
  EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s1"}}), "ok []");
  EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s2"}}), R"(ok [{"content":2,"id":"t","studentId":"s2"}])");
}

TEST_P(StudentDefinitionCommandsTest, ContentIsStoredAsCompactTextAndReadBackParsed) {
  // The right side is the exact column text. JSON null is stored as the text null, a string keeps
  // its JSON quotes, and object keys are sorted at every depth, so the input order b, a is not
  // preserved.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "null"},
      {"text", R"("text")"},
      {Json::parse(R"({"b": [1, {"d": 1, "c": 2}], "a": "x"})"), R"({"a":"x","b":[1,{"c":2,"d":1}]})"},
      {Json::array({true, 1.5}), "[true,1.5]"},
  };
  for (const auto& [content, stored] : cases) {
    // The id is reused in each round, so every case after the first also overwrites content of
    // another kind.
    ASSERT_EQ(define("d", "s1", "home", content), "ok null");
    EXPECT_EQ(world_.query(demo(), "SELECT content FROM student_definitions WHERE id = 'd'"), stored);
    const shell::CallAnswer read = world_.answer("get_student_definitions", {{"studentId", "s1"}}, demo());
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value[0]["content"].dump(), stored);

    ASSERT_EQ(call("set_student_abc_tags", {{"id", "t"}, {"studentId", "s1"}, {"content", content}}), "ok null");
    EXPECT_EQ(world_.query(demo(), "SELECT content FROM student_abc_tags WHERE id = 't'"), stored);
    EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s1"}}),
              R"(ok [{"content":)" + stored + R"(,"id":"t","studentId":"s1"}])");
  }
}

TEST_P(StudentDefinitionCommandsTest, StoredValuesTheCommandsNeverWriteReadLeniently) {
  // Text that is no JSON reads as an empty object and stays as it is; a scope that is no text reads
  // as the empty text.
  world_.exec(demo(), "INSERT INTO student_definitions (id, student_id, scope, content) VALUES "
                      "('bad', 's1', 'home', '{oops'), ('empty', 's1', 'home', ''), ('blob', 's1', X'00', '[1]')");
  const shell::CallAnswer read = world_.answer("get_student_definitions", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(read.ok) << read.value.dump();
  ASSERT_EQ(read.value.size(), 3u);
  for (const auto& row : read.value) {
    // The read has no order, so rows are told apart by id. The blob row shows that an odd scope
    // does not spoil its content, which is still parsed to [1].
    if (row["id"] == "blob") {
      EXPECT_EQ(row["scope"], "");
      EXPECT_EQ(row["content"], Json::array({1}));
    } else {
      // Both the broken text '{oops' and the empty text end here as {}.
      EXPECT_EQ(row["content"], Json::object()) << row.dump();
    }
  }
  // The leniency is in the answer only; reading does not repair the stored text.
  EXPECT_EQ(world_.query(demo(), "SELECT content FROM student_definitions WHERE id = 'bad'"), "{oops");

  world_.exec(demo(), "INSERT INTO student_abc_tags (id, student_id, content) VALUES ('bad', 's1', 'nope')");
  EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s1"}}), R"(ok [{"content":{},"id":"bad","studentId":"s1"}])");
  // A tag set whose content is no text fails the whole read.
  world_.exec(demo(), "INSERT INTO student_abc_tags (id, student_id, content) VALUES ('blob', 's1', X'7B7D')");
  // The column's type is what fails, not its bytes. Index 2 counts from zero, so content is the
  // third column read. The row 'bad', readable a moment ago, is lost from the answer too.
  EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s1"}}),
            R"(err "Invalid column type Blob at index: 2, name: content")");
}

TEST_P(StudentDefinitionCommandsTest, RefusalsStoreNothing) {
  // The content is fine here; the insert fails because no student has the id "ghost".
  EXPECT_EQ(define("d", "ghost", "home", Json::object()), R"(err "FOREIGN KEY constraint failed")");
  EXPECT_EQ(call("set_student_abc_tags", {{"id", "t"}, {"studentId", "ghost"}, {"content", 1}}),
            R"(err "FOREIGN KEY constraint failed")");
  // Scope is optional when reading but required when setting, and the null tried next is refused
  // as well.
  EXPECT_EQ(call("set_student_definition", {{"id", "d"}, {"studentId", "s1"}, {"content", 1}}),
            "err \"invalid args `scope` for command `set_student_definition`: command set_student_definition "
            "missing required key scope\"");
  EXPECT_EQ(call("set_student_definition", {{"id", "d"}, {"studentId", "s1"}, {"scope", nullptr}, {"content", 1}})
                .rfind("err \"invalid args `scope`", 0),
            0u);
  // Only a missing content key is refused. A null content is a value and is stored, as the
  // compact-text test shows. Comparing rfind(text, 0) with 0 means "starts with", so the rest of
  // the message is left open.
  EXPECT_EQ(call("set_student_abc_tags", {{"id", "t"}, {"studentId", "s1"}}).rfind("err \"invalid args `content`", 0),
            0u);
  EXPECT_EQ(call("get_student_definitions", {{"studentId", 3}}).rfind("err \"invalid args `studentId`", 0), 0u);
  // This goes to the world directly, since the fixture's call() would pass its own database choice
  // beside the isDemo given here.
  EXPECT_EQ(world_.call("get_student_abc_tags", {{"studentId", "s1"}, {"isDemo", "yes"}}).rfind("err \"invalid args `isDemo`", 0),
            0u);
  EXPECT_EQ(count("student_definitions"), "0");
  EXPECT_EQ(count("student_abc_tags"), "0");
}

TEST_P(StudentDefinitionCommandsTest, DeletesRemoveEveryRowOfTheStudentOnly) {
  ASSERT_EQ(define("d1", "s1", "home", 1), "ok null");
  ASSERT_EQ(define("d2", "s1", "school", 2), "ok null");
  ASSERT_EQ(define("d3", "s2", "home", 3), "ok null");
  ASSERT_EQ(call("set_student_abc_tags", {{"id", "t1"}, {"studentId", "s1"}, {"content", 1}}), "ok null");
  ASSERT_EQ(call("set_student_abc_tags", {{"id", "t2"}, {"studentId", "s2"}, {"content", 2}}), "ok null");

  EXPECT_EQ(call("delete_student_definitions", {{"studentId", "s1"}}), "ok null");
  EXPECT_EQ(call("delete_student_abc_tags", {{"studentId", "s1"}}), "ok null");
  // Deleting for a student without rows succeeds, so callers need not look first.
  EXPECT_EQ(call("delete_student_definitions", {{"studentId", "nobody"}}), "ok null");
  EXPECT_EQ(definitions({{"studentId", "s1"}}), "");
  EXPECT_EQ(definitions({{"studentId", "s2"}}), "d3@home");
  EXPECT_EQ(call("get_student_abc_tags", {{"studentId", "s1"}}), "ok []");

  // A deleted student takes its rows along.
  world_.exec(demo(), "DELETE FROM students WHERE id = 's2'");
  // After the deletes above, d3 and t2 of s2 were the only rows left, so a zero in both tables
  // shows that removing the student removed them.
  EXPECT_EQ(count("student_definitions"), "0");
  EXPECT_EQ(count("student_abc_tags"), "0");
}

// The parameter is the demo flag: false runs as "Main" and true as "Demo" in the test names.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, StudentDefinitionCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(StudentDefinitionUnavailableTest, OnlyTheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{student_definition_commands()};
  // The reason set here comes back word for word as the error of each refused command.
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";
  const Json definition = {{"id", "d"}, {"studentId", "s1"}, {"scope", "home"}, {"content", 1}};
  const Json tags = {{"id", "t"}, {"studentId", "s1"}, {"content", 1}};
  const Json student = {{"studentId", "s1"}};

  // isDemo absent, null and false all name the main database.
  for (int variant = 0; variant < 3; ++variant) {
    // The arguments are taken by copy, so the shared objects stay without an isDemo key and can be
    // used again for the demo calls below. Variant 0 adds nothing.
    auto with = [variant](Json args) {
      if (variant == 1) args["isDemo"] = nullptr;
      if (variant == 2) args["isDemo"] = false;
      return args;
    };
    EXPECT_EQ(world.call("set_student_definition", with(definition)), refused);
    EXPECT_EQ(world.call("get_student_definitions", with(student)), refused);
    EXPECT_EQ(world.call("delete_student_definitions", with(student)), refused);
    EXPECT_EQ(world.call("set_student_abc_tags", with(tags)), refused);
    EXPECT_EQ(world.call("get_student_abc_tags", with(student)), refused);
    EXPECT_EQ(world.call("delete_student_abc_tags", with(student)), refused);
  }

  // The main database is still unavailable at this point; only the demo flag differs from the
  // refused calls.
  EXPECT_EQ(world.call("set_student_definition", definition, true), "ok null");
  EXPECT_EQ(world.call("set_student_abc_tags", tags, true), "ok null");
  EXPECT_EQ(world.call("get_student_definitions", student, true),
            R"(ok [{"content":1,"id":"d","scope":"home","studentId":"s1"}])");
  EXPECT_EQ(world.call("get_student_abc_tags", student, true), R"(ok [{"content":1,"id":"t","studentId":"s1"}])");
  EXPECT_EQ(world.call("delete_student_definitions", student, true), "ok null");
  EXPECT_EQ(world.call("delete_student_abc_tags", student, true), "ok null");
  EXPECT_EQ(world.call("get_student_abc_tags", student, true), "ok []");
}

}  // namespace
}  // namespace palisor::student_definitions

// A session moved to another student takes its entries along, so that deleting the first student
// through delete_student succeeds and leaves the moved entries with the second, on both databases.
#include "indirect_abc/commands.hpp"
#include "students/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::indirect_abc {
namespace {

using shell::Json;

// Joins two command lists into one, because the test needs delete_student from the student list
// beside the session and entry commands.
std::vector<command::CommandSpec> both_lists() {
  std::vector<command::CommandSpec> commands = indirect_abc_commands();
  for (auto& spec : students::student_commands()) commands.push_back(std::move(spec));
  return commands;
}

// The id is fixed at "a1", so creating with "s1" and later updating with "s2" addresses one
// session, and the two payloads differ in studentId alone.
Json moved_session(const std::string& student) {
  return Json{{"id", "a1"},          {"studentId", student}, {"authorName", "Kim"}, {"authorRole", "teacher"},
              {"sourceForm", "form"}, {"enteredBy", "me"},    {"enteredAt", "now"}};
}

// Both entries are created under "s1", and no later call names them. If they turn up under "s2",
// the session's update must have moved them.
Json moved_entry(const std::string& id) {
  return Json{{"id", id},
              {"sessionId", "a1"},
              {"studentId", "s1"},
              {"incidentDate", "2024-01-01"},
              {"setting", "class"},
              {"antecedentCategories", Json::array()},
              {"behavior", "hit"},
              {"consequenceCategories", Json::array()},
              {"createdAt", "c"},
              {"updatedAt", "u"}};
}

// The bool parameter selects the database, true for the demonstration one. GoogleTest builds a new
// fixture for each test, so each run starts with its own world.
class SessionMoveDeletionTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), GetParam()); }
  palisor::testing::RecordCommandWorld world_{both_lists()};
};

TEST_P(SessionMoveDeletionTest, DeletingTheOldStudentKeepsTheMovedEntries) {
  // The session comes first because both entries refer to "a1" by sessionId.
  ASSERT_EQ(call("create_indirect_abc_session", {{"session", moved_session("s1")}}), "ok null");
  ASSERT_EQ(call("create_indirect_abc_entry", {{"entry", moved_entry("e1")}}), "ok null");
  ASSERT_EQ(call("create_indirect_abc_entry", {{"entry", moved_entry("e2")}}), "ok null");
  ASSERT_EQ(call("update_indirect_abc_session", {{"session", moved_session("s2")}}), "ok null");

  const std::string deleted = call("delete_student", {{"id", "s1"}});
  // rfind with start position 0 can match only at the beginning, so this is a prefix check: the
  // answer must be a success carrying an object.
  EXPECT_EQ(deleted.rfind("ok {", 0), 0u) << deleted;
  // Zero is expected although two entries were created for "s1": the move had already taken them
  // away from that student.
  EXPECT_NE(deleted.find("\"indirectAbcEntries\":0"), std::string::npos) << deleted;
  EXPECT_EQ(world_.query(GetParam(), "SELECT COUNT(*) FROM students WHERE id = 's1'"), "0");

  const shell::CallAnswer listed = world_.answer("list_indirect_abc_entries_for_student", {{"studentId", "s2"}}, GetParam());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 2u);
  for (const auto& e : listed.value) EXPECT_EQ(e["sessionId"], "a1");
  // Both entries share one date and one setting, so the count is 2, dateMin equals dateMax and
  // "class" is the top setting.
  EXPECT_EQ(call("list_indirect_abc_session_counts", {{"studentId", "s2"}}),
            R"(ok [{"sessionId":"a1","count":2,"dateMin":"2024-01-01","dateMax":"2024-01-01","topSettingKey":"class"}])");
}

INSTANTIATE_TEST_SUITE_P(BothDatabases, SessionMoveDeletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Demo" : "Main"; });

}  // namespace
}  // namespace palisor::indirect_abc

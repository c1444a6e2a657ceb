// A deleted student's figures: those filed under the student stay in its case file, the student's
// participant rows go, and a re-save of a document that still names the student indexes it again.
#include "figures/commands.hpp"
#include "students/commands.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::figures {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Joins both command sets behind one dispatcher, so a test can delete a student and then read that
// student's figures from the same database.
std::vector<command::CommandSpec> figure_and_student_commands() {
  std::vector<command::CommandSpec> commands = figure_commands();
  // The loop takes each spec by non-const reference, so it is moved out of the temporary vector
  // rather than copied.
  for (auto& command : students::student_commands()) commands.push_back(std::move(command));
  return commands;
}

// The parameter picks the database for every call: false is the main one, true the demonstration
// one.
class FigureStudentDeletionTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  // Joins the ids with commas in answer order. A failed call gives text starting with "err ", so
  // it cannot pass for the empty string of an empty list.
  std::string listed(const std::string& command, const std::string& student) {
    const shell::CallAnswer answer = world_.answer(command, {{"studentId", student}}, demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string ids;
    for (const auto& document : answer.value) ids += (ids.empty() ? "" : ",") + document["id"].get<std::string>();
    return ids;
  }

  RecordCommandWorld world_{figure_and_student_commands()};
};

// The world holds the students s1 and s2 already.
TEST_P(FigureStudentDeletionTest, FiguresOutliveTheirStudentButLeaveItsParticipantIndex) {
  // s1 both files the figure and takes part in it, so a single deletion exercises both links.
  const Json document = {{"id", "f1"}, {"filingStudentId", "s1"}, {"participantStudentIds", {"s1", "s2"}}};
  ASSERT_EQ(call("save_figure", {{"figure", document}}), "ok null");

  const std::string deleted = call("delete_student", {{"id", "s1"}});
  // Only the prefix is compared, since this test does not depend on the value the deletion answers
  // with.
  ASSERT_EQ(deleted.rfind("ok ", 0), 0U) << deleted;

  EXPECT_EQ(listed("list_figures_by_case_file", "s1"), "f1");
  EXPECT_EQ(listed("list_figures_by_participant", "s1"), "");
  EXPECT_EQ(listed("list_figures_by_participant", "s2"), "f1");
  // The stored document is not rewritten: it still names s1 although the index row is gone.
  EXPECT_EQ(world_.query(demo(), "SELECT content FROM figures WHERE id = 'f1'"),
            R"({"filingStudentId":"s1","id":"f1","participantStudentIds":["s1","s2"]})");

  // The index is rebuilt from the document's own list, so s1 gets a row again without a student
  // behind it.
  ASSERT_EQ(call("save_figure", {{"figure", document}}), "ok null");
  EXPECT_EQ(listed("list_figures_by_participant", "s1"), "f1");
}

INSTANTIATE_TEST_SUITE_P(MainAndDemo, FigureStudentDeletionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

}  // namespace
}  // namespace palisor::figures

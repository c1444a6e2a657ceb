// The program's command table routes the intervention, planned-observation and checkout commands
// under their exact names, each run at once.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

TEST(ProgramCommandTable, RoutesTheRecordCommandsAtOnce) {
  const CommandTable table = program_command_table();
  for (const char* name :
       {"create_intervention", "update_intervention", "delete_intervention", "list_interventions_for_student",
        "create_planned_observation", "import_planned_observation", "update_planned_observation",
        "delete_planned_observation", "list_planned_observations_for_student", "list_planned_observations_all",
        "create_checked_out_observation", "list_checked_out_for_student", "update_checked_out_status",
        "get_checked_out_observation", "mark_checkout_reviewed_by_session", "list_all_checked_out_observations"}) {
    const command::CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, command::Mode::AtOnce) << name;
  }
}

}  // namespace
}  // namespace palisor

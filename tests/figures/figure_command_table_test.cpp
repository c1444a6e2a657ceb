// The program's command table routes the five figure commands under their exact names, each run at once.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

TEST(FigureCommandTable, RoutesTheFigureCommandsAtOnce) {
  const CommandTable table = program_command_table();
  for (const char* name : {"get_figure", "save_figure", "delete_figure", "list_figures_by_case_file",
                           "list_figures_by_participant"}) {
    const command::CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, command::Mode::AtOnce) << name;
  }
}

}  // namespace
}  // namespace palisor

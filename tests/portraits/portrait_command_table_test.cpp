// The program's command table routes the three portrait commands under their exact names, each run at once.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

TEST(PortraitCommandTable, RoutesThePortraitCommandsAtOnce) {
  const CommandTable table = program_command_table();
  for (const char* name : {"get_portrait", "save_portrait", "delete_portrait"}) {
    const command::CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, command::Mode::AtOnce) << name;
  }
}

}  // namespace
}  // namespace palisor

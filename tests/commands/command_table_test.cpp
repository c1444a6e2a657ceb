// The program's command table holds the small commands of the shell and the database core under
// their exact names, each run at once.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

TEST(ProgramCommandTable, RoutesTheSmallCommandsAtOnce) {
  const CommandTable table = program_command_table();
  for (const char* name : {"write_raw_data_export", "read_raw_data_import", "get_db_schema_version",
                           "get_snapshot_status", "set_snapshots_enabled", "clear_migration_alert", "get_db_stats",
                           "log_file_path", "log_file_meta", "read_recent_logs", "get_system_info",
                           "check_app_relocatable", "record_pending_update", "request_copy_on_restart",
                           "take_relocation_note"}) {
    const command::CommandSpec* window = table.find(name);
    ASSERT_NE(window, nullptr) << name;
    EXPECT_EQ(window->mode, command::Mode::AtOnce) << name;
  }
}

TEST(ProgramCommandTable, RoutesTheModelCommandsInTheirModes) {
  const CommandTable table = program_command_table();
  const std::pair<const char*, command::Mode> commands[] = {
      {"list_models", command::Mode::Task},
      {"get_ai_generation_status", command::Mode::Task},
      {"check_download_progress", command::Mode::TaskBlocking},
      {"query_active_download", command::Mode::AtOnce}};
  for (const auto& [name, mode] : commands) {
    const command::CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, mode) << name;
  }
}

}  // namespace
}  // namespace palisor

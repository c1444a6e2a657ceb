// Every path argument of the program's command table refuses a value holding U+0000 with a text
// that names the argument, before any other argument, state object or file is looked at: the
// calls below carry nothing else, and no database state is registered.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace palisor {
namespace {

TEST(PathArguments, AValueHoldingNulIsRefusedNamingTheArgument) {
  const CommandTable table = program_command_table();
  testing::ProgramHarness harness(std::vector<command::CommandSpec>(table.commands().begin(), table.commands().end()));
  struct Case {
    const char* command;
    const char* key;
  };
  const Case cases[] = {
      {"write_raw_data_export", "path"},      {"read_raw_data_import", "path"},
      {"backup_database", "path"},            {"export_snapshot", "fileName"},
      {"export_snapshot", "destPath"},        {"restore_database", "path"},
      {"restore_managed_snapshot", "fileName"}, {"startup_preview_restore", "path"},
      {"convert_interview_audio", "srcPath"}, {"convert_interview_audio", "appDataDir"},
      {"sweep_interview_wavs", "appDataDir"}, {"check_audio_models", "audioModelsDir"},
      {"download_audio_models", "audioModelsDir"}, {"transcribe_audio", "sortformerPath"},
      {"companion_export_retained_bundle", "destDir"},
  };
  for (const std::string& value : {std::string("/tmp/src.m4a\0x", 14), std::string("\0", 1)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.key);
      ASSERT_NE(table.find(c.command), nullptr);
      const shell::CallAnswer answer = harness.call(c.command, shell::Json{{c.key, value}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, std::string("invalid args `") + c.key + "` for command `" + c.command +
                                  "`: a path must not contain the character U+0000 (NUL)");
    }
  }
}

}  // namespace
}  // namespace palisor

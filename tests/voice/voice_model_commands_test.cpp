// The voice-model commands through the dispatcher: a voice-models folder holding U+0000 is
// refused with the path argument's text before anything is looked at (no state is registered),
// where a clean folder is answered.
#include "voice/voice_model_commands.hpp"

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace palisor::voice {
namespace {

class VoiceModelCommandCalls : public ::testing::Test {
 protected:
  VoiceModelCommandCalls() {
    AppHandle app(std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>());
    Dispatcher dispatcher(std::make_shared<const CommandTable>(CommandTable(voice_model_commands())), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher.handler();
    shell->set_handlers(std::move(handlers));
  }
  ~VoiceModelCommandCalls() override {
    shell->set_handlers({});
    runtime->shutdown();
  }
  shell::CallAnswer call(const std::string& command, Json args) { return shell->call(command, std::move(args)).wait(); }

  clock::ManualClock clock;
  std::shared_ptr<palisor::testing::FakeShell> shell = std::make_shared<palisor::testing::FakeShell>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
};

TEST_F(VoiceModelCommandCalls, AFolderHoldingNulIsRefusedNamingTheArgument) {
  ::palisor::testing::TempDir temp;
  const std::string folder = (temp / "audio-models").string();
  for (const char* command : {"check_audio_models", "download_audio_models"}) {
    for (const std::string& value : {folder + std::string("\0/elsewhere", 11), std::string("\0", 1)}) {
      SCOPED_TRACE(command);
      const shell::CallAnswer answer = call(command, Json{{"audioModelsDir", value}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, std::string("invalid args `audioModelsDir` for command `") + command +
                                  "`: a path must not contain the character U+0000 (NUL)");
    }
  }
  // The same folder without the NUL is checked (and holds nothing yet).
  const shell::CallAnswer checked = call("check_audio_models", Json{{"audioModelsDir", folder}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["all_required_ready"], false);
}

}  // namespace
}  // namespace palisor::voice

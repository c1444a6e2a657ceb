/*
 * Checks the path from a phone message to a shell event: parse_command turns JSON text into a
 * command, emit_companion_cmd sends it through the AppHandle, and the FakeShell records what
 * arrived. The tests keep their own pointer to the shell they hand to the handle, so they can read
 * its events and switch its failures on and off. Each test shuts its runtime down as its last
 * step.
 */
#include "companion/protocol/command_event.hpp"

#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace palisor::companion {
namespace {

TEST(CompanionCmdEvent, EmitsThePayloadToEveryWindow) {
  clock::ManualClock clock;
  auto shell = std::make_shared<testing::FakeShell>();
  auto runtime = std::make_shared<Runtime>(clock);
  AppHandle app(std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>());

  const std::vector<std::string> messages = {
      R"({"v":2,"seq":3,"ts_ms":4,"session_token":"t","cmd":"mark","target":1,"value":"yes"})",
      R"({"v":2,"cmd":"voice_clip_start","clip_id":"c","press_ts_ms":9})",
      R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1","checkout_tokens":["a"],"capabilities":[]})",
  };
  for (const std::string& message : messages) {
    auto command = parse_command(message);
    ASSERT_TRUE(command.has_value()) << command.error().display();
    EXPECT_TRUE(emit_companion_cmd(app, *command).has_value());
  }
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "companion:cmd");
    EXPECT_FALSE(event.target.has_value());
  }
  // The first two messages already have their members in the payload's order, so they must come
  // back byte for byte. The third loses its empty capabilities list.
  EXPECT_EQ(events[0].payload.dump(), messages[0]);
  EXPECT_EQ(events[1].payload.dump(), messages[1]);
  EXPECT_EQ(events[2].payload.dump(), R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1","checkout_tokens":["a"]})");
  runtime->shutdown();
}

TEST(CompanionCmdEvent, AFailingEmitAnswersTheShellsError) {
  clock::ManualClock clock;
  auto shell = std::make_shared<testing::FakeShell>();
  auto runtime = std::make_shared<Runtime>(clock);
  AppHandle app(std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>());
  auto command = parse_command(R"({"v":2,"seq":1,"ts_ms":2,"session_token":"t","cmd":"flag"})");
  ASSERT_TRUE(command.has_value()) << command.error().display();

  shell->fail_emits("the output is closed");
  auto sent = emit_companion_cmd(app, *command);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "the output is closed");
  EXPECT_TRUE(shell->events().empty());

  // The same command goes through once the failure is cleared, and a count of one shows that the
  // refused attempt left no event behind.
  shell->fail_emits(std::nullopt);
  EXPECT_TRUE(emit_companion_cmd(app, *command).has_value());
  EXPECT_EQ(shell->events().size(), 1u);
  runtime->shutdown();
}

}  // namespace
}  // namespace palisor::companion

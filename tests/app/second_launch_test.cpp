// The running copy's side of a second launch: every open window is restored, shown and focused,
// a failed request stops nothing and writes nothing; with no window, or during start-up, one Info
// record and nothing remembered for the window made later.
#include "app/second_launch.hpp"

#include "capture_sink.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace palisor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kNoWindow = "second launch arrived before the first instance had a window";

struct LaunchWorld {
  ~LaunchWorld() { runtime->shutdown(); }
  void open(const std::string& label) {
    shell::WindowSpec window;
    window.label = label;
    ASSERT_TRUE(shell->create_window(window));
  }

  clock::ManualClock clock;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  AppHandle app{std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>()};
};

TEST(SecondLaunchTest, EveryWindowIsBroughtForwardAndAFailedRequestStopsNothing) {
  testing::ScopedCapture capture;
  LaunchWorld world;
  world.open("main");
  world.open("recovery");
  world.shell->fail_window_requests("main");
  focus_existing_window(world.app, {"--headless", "/home/ada/notes.txt"}, "/home/ada");
  EXPECT_EQ(world.shell->window_requests(),
            (std::vector<std::string>{"unminimize:main failed", "show:main failed", "focus:main failed",
                                      "unminimize:recovery", "show:recovery", "focus:recovery"}));
  EXPECT_THAT(capture.sink().records(), IsEmpty());
}

TEST(SecondLaunchTest, WithoutAWindowOneInfoRecordAndNothingRemembered) {
  testing::ScopedCapture capture;
  LaunchWorld world;
  focus_existing_window(world.app, {}, "/");
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, "palisor_lib"), ElementsAre(kNoWindow));

  // Through the relay: one handover before the application exists, one while start-up has not
  // opened a window; the window opened afterwards is not brought forward for either.
  capture.sink().clear();
  SecondLaunchRelay relay;
  relay.arrived({"a"}, "/");
  relay.connect(world.app);
  relay.arrived({"b"}, "/");
  world.open("main");
  world.shell->run_posted();
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, "palisor_lib"), ElementsAre(kNoWindow, kNoWindow));
  EXPECT_THAT(world.shell->window_requests(), IsEmpty());

  // Once the window is there, a handover focuses it on the main thread.
  relay.arrived({"c"}, "/");
  EXPECT_THAT(world.shell->window_requests(), IsEmpty());
  world.shell->run_posted();
  EXPECT_EQ(world.shell->window_requests(), (std::vector<std::string>{"unminimize:main", "show:main", "focus:main"}));
  relay.disconnect();
  relay.arrived({"d"}, "/");
  EXPECT_EQ(world.shell->run_posted(), 0);
}

}  // namespace
}  // namespace palisor

// Exit coordination on a manual clock and the tests' shell: exit requests against
// acknowledgements (the watchdog's 3 s), the request while only the recovery window exists, an
// event that cannot be sent, one coordinated exit at a time and the exits it refuses, and the stop
// of the children (a stand-in inference child, the bridge's channel, a dictation leftover) once.
#include "app_exit/exit_coordinator.hpp"
#include "app_exit/exit_requests.hpp"
#include "capture_sink.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "db/state.hpp"
#include "fake_shell.hpp"
#include "pipe_threads.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/process/long_lived_child.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "startup/recovery_state.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::app_exit {
namespace {

void put_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kWarn = "[app_exit] the window did not answer the exit request; quitting";

// Points $XDG_DATA_HOME at a folder for the life of a test, so that nothing the exit path does
// reaches the data folder of the user who runs the tests.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Handlers whose exit-requested event is the program's.
shell::ShellHandlers exit_handlers(const AppHandle& app, ExitFlags& flags) {
  shell::ShellHandlers handlers;
  handlers.exit_requested = [app, &flags](const shell::ExitRequest& request) {
    return handle_exit_requested(app, request, flags);
  };
  return handlers;
}

// A program on the tests' shell and a manual clock, with or without a database open.
struct ExitWorld {
  explicit ExitWorld(bool with_database = true) {
    registry->manage(std::make_shared<SidecarProcessState>());
    registry->manage(std::make_shared<BleBridgeState>());
    if (with_database) registry->manage(std::make_shared<db::DbState>("main.db", db::Connection{}, db::Connection{}));
  }
  // The children's pipe threads read this world's clock and state: they end before it goes.
  ~ExitWorld() {
    runtime->shutdown();
    testing::expect_pipe_threads_ended();
  }

  // Lets every timer due by now run to its end.
  void settle() { runtime->shutdown(); }

  clock::ManualClock clock;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  AppHandle app{registry, shell, runtime, std::make_shared<const config::AppContext>()};
  ExitFlags flags;
};

TEST(ExitRequestTest, TheWatchdogQuitsOnlyForARequestNobodyAcknowledged) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;  // "request", "ack", or a wait in seconds ("1", "3")
    bool exits;
  };
  const std::vector<Case> cases = {
      {"unanswered", {"request", "3"}, true},
      {"not yet due", {"request", "2"}, false},
      {"acknowledged within 3 s", {"request", "2", "ack", "1"}, false},
      {"one ack covers two requests", {"request", "request", "ack", "3"}, false},
      {"ack between the requests", {"request", "ack", "request", "3"}, true},
      {"ack before any request", {"ack", "request", "3"}, true},
      {"an ack covers the requests before it", {"request", "1", "request", "ack", "3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedCapture capture;
    ExitWorld world;
    for (const std::string& step : c.steps) {
      if (step == "request") {
        forward_exit_request(world.app, world.flags);
      } else if (step == "ack") {
        ack_exit_request(world.flags);
      } else {
        world.clock.advance(std::chrono::seconds(std::stoi(step)));
      }
    }
    world.settle();
    const auto requests = std::count(c.steps.begin(), c.steps.end(), "request");
    EXPECT_EQ(world.shell->events().size(), static_cast<std::size_t>(requests));
    for (const auto& event : world.shell->events()) {
      EXPECT_EQ(event.name, "app-exit-requested");
      EXPECT_TRUE(event.payload.is_null());
      EXPECT_FALSE(event.target);
    }
    EXPECT_EQ(world.shell->exit_code(), c.exits ? std::optional(0) : std::nullopt);
    const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::app_exit");
    EXPECT_EQ(warnings.empty(), !c.exits);
  }
}

TEST(ExitRequestTest, AcknowledgementsOnlyRaiseTheValueToTheLatestRequest) {
  ExitFlags flags;
  ack_exit_request(flags);
  EXPECT_EQ(flags.acknowledged_exit_request.load(), 0u);
  flags.exit_request_counter = 5;
  ack_exit_request(flags);
  EXPECT_EQ(flags.acknowledged_exit_request.load(), 5u);
  flags.exit_request_counter = 3;  // never lowered
  ack_exit_request(flags);
  EXPECT_EQ(flags.acknowledged_exit_request.load(), 5u);
}

TEST(ExitRequestTest, WithOnlyTheRecoveryWindowTheProgramExitsAtOnceWithoutAnEvent) {
  ExitWorld world(/*with_database=*/false);
  forward_exit_request(world.app, world.flags);
  EXPECT_EQ(world.shell->exit_code(), 0);
  EXPECT_TRUE(world.shell->events().empty());
  EXPECT_EQ(world.flags.exit_request_counter.load(), 0u);
}

TEST(ExitRequestTest, AnEventThatCannotBeSentIsLoggedAndTheWatchdogStillRuns) {
  testing::ScopedCapture capture;
  ExitWorld world;
  world.shell->fail_emits("the windows are gone");
  forward_exit_request(world.app, world.flags);
  EXPECT_THAT(capture.sink().messages(logging::Level::Error, "palisor_lib::app_exit"),
              ElementsAre("failed to forward app exit request: the windows are gone"));
  world.clock.advance(3s);
  world.settle();
  EXPECT_EQ(world.shell->exit_code(), 0);
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::app_exit"), ElementsAre(std::string(kWarn)));
}

TEST(ExitCoordinatorTest, OneExitAtATimeAndTheExitsItRefuses) {
  testing::ScopedCapture capture;
  testing::TempDir temp;
  ScopedDataHome data_home(temp.path());
  ExitWorld world;
  world.shell->set_handlers(exit_handlers(world.app, world.flags));

  // While a coordinated exit runs, a second one is ignored and the shell's exits are refused.
  world.flags.exit_in_progress = true;
  EXPECT_EQ(exit_coordinator(world.app, false, false, world.flags), ExitEnd::None);
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, "palisor_lib::app_exit"),
              ElementsAre("[app_exit] exit already in progress; ignoring a second request"));
  EXPECT_FALSE(world.shell->request_exit());
  world.shell->exit(0);
  EXPECT_EQ(world.shell->refused_exits(), 1);
  EXPECT_FALSE(world.flags.children_stopped.load());
  world.flags.exit_in_progress = false;

  // Without a downloaded package `install` changes nothing; the flag is down again afterwards,
  // so the coordinator's own exit goes through.
  for (const bool install : {false, true}) {
    EXPECT_EQ(exit_coordinator(world.app, false, install, world.flags), ExitEnd::Exit);
    EXPECT_EQ(exit_coordinator(world.app, true, install, world.flags), ExitEnd::Restart);
  }
  EXPECT_FALSE(world.flags.exit_in_progress.load());
  end_program(world.app, ExitEnd::Exit);
  EXPECT_EQ(world.shell->exit_code(), 0);
  EXPECT_FALSE(world.shell->restart_requested());
  EXPECT_TRUE(world.flags.children_stopped.load());
  EXPECT_THAT(capture.sink().messages(logging::Level::Error, "palisor_lib::app_exit"), ::testing::IsEmpty());
}

TEST(ExitCoordinatorTest, ARestoreFromTheRecoveryWindowRefusesExitsButNotARestart) {
  ExitWorld world(/*with_database=*/false);
  auto recovery = std::make_shared<startup::RecoveryState>("", startup::StartupFailure::another_instance(),
                                                           db::InstanceLockHandle{});
  world.registry->manage(recovery);
  world.shell->set_handlers(exit_handlers(world.app, world.flags));
  recovery->restore_running = true;
  EXPECT_FALSE(world.shell->request_exit());
  recovery->restore_running = false;
  EXPECT_TRUE(world.shell->request_exit());

  ExitWorld restarting(/*with_database=*/false);
  restarting.registry->manage(recovery);
  restarting.shell->set_handlers(exit_handlers(restarting.app, restarting.flags));
  recovery->restore_running = true;
  end_program(restarting.app, ExitEnd::Restart);  // the shell ignores the refusal of its restart
  EXPECT_TRUE(restarting.shell->restart_requested());
  EXPECT_EQ(restarting.shell->exit_code(), 0);
}

TEST(ShutdownChildrenTest, StopsEachChildOnceAndSweepsTheDictationLeftovers) {
  const char* tests_dir = std::getenv("PALISOR_TEST_BIN_DIR");
  if (tests_dir == nullptr) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
  const std::filesystem::path program = std::filesystem::path(tests_dir) / "palisor-infer";
  testing::TempDir home;
  ScopedDataHome data_home(home.path());
  const std::filesystem::path temp = home.path() / "com.palisor.app" / "voice-temp";
  std::filesystem::create_directories(temp);
  put_file(temp / "palisor_dictation_1.wav", "x");
  put_file(temp / "keep.wav", "x");

  // The copy that holds the data folder's instance lock (here its recovery window's) sweeps it.
  ExitWorld world(/*with_database=*/false);
  world.registry->manage(std::make_shared<startup::RecoveryState>(
      home.path() / "com.palisor.app", startup::StartupFailure::locked(), std::make_shared<int>(0)));
  auto inference = world.registry->get<SidecarProcessState>();
  inference->settings.pid_folder = home.path();
  // Installs a stand-in inference child that serves until it is killed; answers it.
  auto install_child = [&]() -> std::shared_ptr<process::LongLivedChild> {
    auto spawned = process::spawn_long_lived(
        {program, std::pair<std::string, std::string>{"PALISOR_STAND_IN_SCRIPT", "linger\nserve"}, true, true});
    if (!spawned) return nullptr;
    std::shared_ptr<process::LongLivedChild> child = std::move(*spawned);
    std::lock_guard lock(inference->process_mutex);
    inference->process.child = child;
    inference->process.run_state = sidecar::SidecarRunState::Running;
    return child;
  };
  const auto child = install_child();
  ASSERT_NE(child, nullptr);
  int bridge_shutdowns = 0;
  auto bridge = world.registry->get<BleBridgeState>();
  bridge->post_shutdown = [&] {
    ++bridge_shutdowns;
    return false;  // a failed send is ignored
  };

  shutdown_children_at_exit(world.app, world.flags);
  EXPECT_EQ(child->wait(clock::system_clock(), 10s), 128 + SIGKILL);
  {
    std::lock_guard lock(inference->process_mutex);
    EXPECT_EQ(inference->process.child, nullptr);
    EXPECT_EQ(inference->process.run_state, sidecar::SidecarRunState::Stopped);  // no crash report follows
  }
  EXPECT_EQ(bridge_shutdowns, 1);
  EXPECT_FALSE(std::filesystem::exists(temp / "palisor_dictation_1.wav"));
  EXPECT_TRUE(std::filesystem::exists(temp / "keep.wav"));

  // The second stop does nothing: a new leftover and a new child stay.
  put_file(temp / "palisor_dictation_2.wav", "x");
  auto later = install_child();
  ASSERT_NE(later, nullptr);
  shutdown_children_at_exit(world.app, world.flags);
  EXPECT_EQ(later->try_wait(), std::nullopt);
  EXPECT_EQ(bridge_shutdowns, 1);
  EXPECT_TRUE(std::filesystem::exists(temp / "palisor_dictation_2.wav"));
  {
    std::lock_guard lock(inference->process_mutex);
    inference->process.child.reset();
  }
  later.reset();  // killed as it is dropped
}

// A forget written just before the exit: the exit closes the helper's input and waits for the
// helper to end by itself. The stand-in takes a second after its input ends, then logs and
// records its end; both are there once the stop has returned.
TEST(ShutdownChildrenTest, TheHelperFinishesWhatItWasAskedBeforeTheExitGoesOn) {
  testing::TempDir home;
  ScopedDataHome data_home(home.path());
  const std::filesystem::path log = home.path() / "lines";
  ::setenv("PALISOR_STAND_IN_LOG", log.c_str(), 1);
  testing::ScopedCapture capture;
  ExitWorld world;
  auto bridge = world.registry->get<BleBridgeState>();
  companion::DriverSettings settings;
  settings.helper_program = testing::test_file_path("fixtures/stand_in_ble_helper") / "slow_end.sh";
  settings.load_pairing_record = [](Runtime&, companion::DriverSettings::RecordLoaded done) {
    done(std::optional<companion::PairingRecord>());
  };
  companion::start_driver_supervisor(world.app, settings);
  ASSERT_TRUE(companion::send_driver_message(*bridge, companion::driver::Start{}).has_value());
  const auto running = [&] {
    for (const auto& event : world.shell->events()) {
      if (event.name == "companion:driver_status" && event.payload.dump() == R"({"phase":"running"})") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(running());
  const std::string forget = R"({"device_id":"AA:BB","type":"forget"})";
  ASSERT_TRUE(companion::send_driver_message(*bridge, companion::driver::Line{forget}).has_value());

  shutdown_children_at_exit(world.app, world.flags);
  EXPECT_EQ(testing::read_file_text(log), std::string(companion::kUnpinnedSetPin) + "\n" + forget + "\nended\n");
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, companion::kHelperLogTarget),
              ::testing::Contains(R"([palisor-ble-helper] "finished after its input closed")"));
  EXPECT_TRUE(capture.sink().messages(logging::Level::Warn, companion::kBridgeTarget).empty());
  {
    std::lock_guard lock(bridge->driver_mutex);
    EXPECT_FALSE(bridge->driver.has_value());
  }
  ::unsetenv("PALISOR_STAND_IN_LOG");
}

}  // namespace
}  // namespace palisor::app_exit

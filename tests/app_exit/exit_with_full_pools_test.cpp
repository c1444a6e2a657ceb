// The exit answers whatever the runtime's pools hold: on a runtime whose every worker and
// blocking-pool thread is held by a job that waits for the end of the test, quit_app and
// restart_app (through the dispatcher and the program's exit commands), the page's
// acknowledgement followed by quit_app, and the watchdog of an unanswered exit request still end
// the program. A signal's exit that a recovery-window restore refuses is not spent: it is asked
// again once the restore has ended.
#include "app_exit/commands.hpp"
#include "app_exit/exit_coordinator.hpp"
#include "app_exit/exit_requests.hpp"
#include "app_exit/signal_exit.hpp"
#include "capture_sink.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "db/state.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "startup/recovery_state.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace palisor::app_exit {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kThreads = 2;  // of each pool
constexpr auto kFaultBound = 10s;    // only a program that waits on its pools reaches it

// A program on the tests' shell and a manual clock whose runtime's threads are all held.
struct FullPoolsWorld {
  FullPoolsWorld() {
    registry->manage(std::make_shared<SidecarProcessState>());
    registry->manage(std::make_shared<BleBridgeState>());
    registry->manage(std::make_shared<db::DbState>("main.db", db::Connection{}, db::Connection{}));
  }
  ~FullPoolsWorld() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    runtime->shutdown();
  }

  // Fills both pools with jobs that wait for the end of the test; answers once every thread
  // holds one.
  bool fill_pools() {
    for (std::size_t i = 0; i < 2 * kThreads; ++i) {
      auto job = [this] {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      };
      if (!(i < kThreads ? runtime->spawn(job, "a held worker") : runtime->spawn_blocking(job, "a held blocking job"))) {
        return false;
      }
    }
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kFaultBound, [this] { return holding == 2 * kThreads; });
  }

  // Waits for the shell to have been asked to end the program.
  bool ended() {
    for (auto waited = 0ms; waited < kFaultBound; waited += 10ms) {
      if (shell->exit_code()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  clock::ManualClock clock;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<Runtime> runtime =
      std::make_shared<Runtime>(clock, RuntimeOptions{.worker_threads = kThreads, .blocking_threads = kThreads});
  AppHandle app{registry, shell, runtime, std::make_shared<const config::AppContext>()};
  ExitFlags flags;  // the shell's handler's; the commands use the program's own
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holding = 0;
  bool released = false;
};

// The dispatcher with the exit commands, and the program's exit-requested handler.
void install_exit_handlers(FullPoolsWorld& world) {
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(app_exit_commands()), world.app);
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  handlers.exit_requested = [app = world.app, &flags = world.flags](const shell::ExitRequest& request) {
    return handle_exit_requested(app, request, flags);
  };
  world.shell->set_handlers(std::move(handlers));
}

// The answer of a call, or nothing when it did not come within the fault bound.
std::optional<shell::CallAnswer> answer_of(const testing::FakeShell::PendingCall& call) {
  if (call.answer.wait_for(kFaultBound) != std::future_status::ready) return std::nullopt;
  return call.answer.get();
}

TEST(ExitWithFullPoolsTest, QuitAndRestartEndTheProgram) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart_app" : "quit_app");
    FullPoolsWorld world;
    install_exit_handlers(world);
    ASSERT_TRUE(world.fill_pools()) << "the pools' threads did not all take a job";
    const auto call = world.shell->call(restart ? "restart_app" : "quit_app", shell::Json{{"install", false}});
    const auto answer = answer_of(call);
    ASSERT_TRUE(answer) << "no answer while the pools were full";
    EXPECT_TRUE(answer->ok);
    ASSERT_TRUE(world.ended()) << "the shell was not asked to end the program";
    EXPECT_EQ(world.shell->restart_requested(), restart);
  }
}

TEST(ExitWithFullPoolsTest, ThePagesAcknowledgementThenQuitEndsTheProgram) {
  FullPoolsWorld world;
  install_exit_handlers(world);
  ASSERT_TRUE(world.fill_pools()) << "the pools' threads did not all take a job";
  ASSERT_TRUE(answer_of(world.shell->call("request_app_exit", shell::Json::object())));
  ASSERT_TRUE(answer_of(world.shell->call("ack_exit_request", shell::Json::object())));
  world.clock.advance(kExitWatchdogDelay);  // the acknowledged request's watchdog does nothing
  EXPECT_FALSE(world.shell->exit_code());
  const auto answer = answer_of(world.shell->call("quit_app", shell::Json{{"install", false}}));
  ASSERT_TRUE(answer) << "no answer while the pools were full";
  ASSERT_TRUE(world.ended()) << "the shell was not asked to end the program";
  EXPECT_EQ(world.shell->exit_code(), 0);
}

TEST(ExitWithFullPoolsTest, TheWatchdogOfAnUnansweredRequestEndsTheProgram) {
  testing::ScopedCapture capture;
  FullPoolsWorld world;
  install_exit_handlers(world);
  ASSERT_TRUE(world.fill_pools()) << "the pools' threads did not all take a job";
  forward_exit_request(world.app, world.flags);
  world.clock.advance(kExitWatchdogDelay - 1ms);
  EXPECT_FALSE(world.shell->exit_code());
  world.clock.advance(1ms);  // the watchdog runs on the clock's timers, not on a worker
  EXPECT_EQ(world.shell->exit_code(), 0);
}

TEST(SignalExitTest, ASignalsExitARestoreRefusedIsAskedAgainOnceTheRestoreHasEnded) {
  FullPoolsWorld world;
  auto recovery = std::make_shared<startup::RecoveryState>("", startup::StartupFailure::another_instance(),
                                                           db::InstanceLockHandle{});
  world.registry->manage(recovery);
  int forgotten = 0;
  const auto signal_exit = SignalExit::make(world.app, [&] { ++forgotten; }, world.flags);
  shell::ShellHandlers handlers;
  handlers.exit_requested = [&](const shell::ExitRequest& request) {
    const bool allowed = handle_exit_requested(world.app, request, world.flags);
    signal_exit->decided(allowed);
    return allowed;
  };
  world.shell->set_handlers(std::move(handlers));

  recovery->restore_running = true;
  signal_exit->received(SIGTERM);
  EXPECT_EQ(world.shell->refused_exits(), 1);
  EXPECT_EQ(forgotten, 1);  // not spent: the next SIGTERM is a first one again
  world.clock.advance(10 * kRefusalPoll);
  EXPECT_FALSE(world.shell->exit_code());  // still refused while the restore runs
  EXPECT_FALSE(world.flags.children_stopped.load());

  recovery->restore_running = false;
  world.clock.advance(kRefusalPoll);
  EXPECT_EQ(world.shell->exit_code(), 0);
  EXPECT_TRUE(world.flags.children_stopped.load());
  EXPECT_EQ(world.shell->refused_exits(), 1);
}

TEST(SignalExitTest, AnExitAllowedEndsTheSignalsAskAndAsksNothingLater) {
  FullPoolsWorld world;
  int forgotten = 0;
  const auto signal_exit = SignalExit::make(world.app, [&] { ++forgotten; }, world.flags);
  shell::ShellHandlers handlers;
  int asked = 0;
  handlers.exit_requested = [&](const shell::ExitRequest& request) {
    ++asked;
    const bool allowed = handle_exit_requested(world.app, request, world.flags);
    signal_exit->decided(allowed);
    return allowed;
  };
  world.shell->set_handlers(std::move(handlers));
  signal_exit->received(SIGHUP);
  EXPECT_EQ(world.shell->exit_code(), 0);
  world.clock.advance(10 * kRefusalPoll);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(forgotten, 0);
}

}  // namespace
}  // namespace palisor::app_exit

// A helper that leaves a child behind holding its pipes, restarted again and again by the built
// program `palisor --headless`: the readers of every helper end with it, so the commands that
// share the blocking pool are answered all along and the end of the input ends the program.
// ctest runs it inside run_with_secret_service.sh (the program's start needs a key store);
// elsewhere it is skipped.
#include "companion_e2e_world.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs `step` and kills the program when it has not returned within `limit` (which ends any read
// the step waits in); answers whether it returned in time.
bool within(std::chrono::seconds limit, pid_t program, const std::function<void()>& step) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::atomic<bool> killed{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
      killed = true;
      ::kill(program, SIGKILL);
    }
  });
  step();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  return !killed;
}

std::size_t lines_of(const stdfs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

class HelperLeftoverE2eTest : public testing::CompanionE2eWorld {
 protected:
  void SetUp() override {}

  void start_with(const char* hold) {
    ::setenv("PALISOR_STAND_IN_HOLD", hold, 1);
    start_with_helper("leaves_child_behind.sh");
  }

  void TearDown() override {
    ::unsetenv("PALISOR_STAND_IN_HOLD");
    // The children the stand-ins left behind are not the program's to end.
    std::ifstream left(helper_input.string() + ".left");
    for (std::string pid; std::getline(left, pid);) {
      if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }

  // For `run_for`, one command of the blocking pool every two seconds, each answered within 5 s;
  // then the end of the input ends the program within 15 s. Answers the helper starts seen.
  std::size_t restart_for(std::chrono::seconds run_for) {
    const auto reply = call_and_wait("companion_ensure_bridge");
    EXPECT_EQ(ok_of(reply), "null");
    const auto until = std::chrono::steady_clock::now() + run_for;
    int asked = 0;
    while (std::chrono::steady_clock::now() < until && !HasFailure()) {
      std::this_thread::sleep_for(2s);
      const int id = call("check_download_progress", {{"name", "none"}});
      ++asked;
      std::optional<nlohmann::json> answer;
      EXPECT_TRUE(within(5s, palisor->pid(), [&] { answer = read_until(reply_to(id)); }))
          << "check_download_progress number " << asked << " had no answer within 5 s, after "
          << lines_of(helper_input.string() + ".starts") << " helper starts";
    }
    const std::size_t starts = lines_of(helper_input.string() + ".starts");
    EXPECT_TRUE(within(15s, palisor->pid(), [&] { palisor->finish(); })) << "the end of the input did not end it";
    EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
    return starts;
  }
};

// The left child holds only standard error: each helper's stdout ends, the supervisor restarts it
// after its back-off (1, 2, 4, 8, 16 s: it ends just after its ready), and a stderr reader that
// waited for its end of file would keep a thread of the blocking pool per start.
TEST_F(HelperLeftoverE2eTest, ChildrenLeftHoldingStandardErrorStarveNoCommandAndNoExit) {
  start_with("stderr");
  if (IsSkipped() || HasFatalFailure()) return;  // no program to talk to
  if (IsSkipped()) return;
  const std::size_t starts = restart_for(40s);
  EXPECT_GE(starts, 5u) << "the helper was not started again after each back-off";
}

// The left child holds standard output too: the helper's end still ends its link, and the
// supervisor goes on restarting it.
TEST_F(HelperLeftoverE2eTest, ChildrenLeftHoldingStandardOutputStillEndTheirHelpersLink) {
  start_with("both");
  if (IsSkipped() || HasFatalFailure()) return;  // no program to talk to
  if (IsSkipped()) return;
  EXPECT_GE(restart_for(10s), 3u) << "the helper's end was not seen";
}

}  // namespace
}  // namespace palisor

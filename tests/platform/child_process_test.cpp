// The child-process layer against real children (/bin/sh scripts given as argv).
#include "platform/process/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace palisor::process {
namespace {

using namespace std::chrono_literals;

ChildRequest shell(std::string script, std::chrono::milliseconds limit = 60s) {
  return ChildRequest{"/bin/sh", {"-c", std::move(script)}, limit};
}

TEST(ChildProcessTest, ReportsExitStatusAndStandardError) {
  auto outcome = run_child(shell("echo 'not an audio file' >&2; exit 3"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Exited);
  EXPECT_EQ(outcome->exit_status, 3);
  EXPECT_EQ(outcome->stderr_tail, "not an audio file\n");
}

TEST(ChildProcessTest, DrainsMoreThanAPipeOfStandardErrorAndKeepsItsEnd) {
  // 2 MiB would fill the pipe many times over: without draining, the child could never finish.
  auto outcome = run_child(shell("head -c 2097152 /dev/zero | tr '\\0' x >&2; printf END >&2; exit 0"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Exited);
  EXPECT_EQ(outcome->exit_status, 0);
  ASSERT_EQ(outcome->stderr_tail.size(), 64u * 1024u);
  EXPECT_EQ(outcome->stderr_tail.substr(outcome->stderr_tail.size() - 4), "xEND");
}

bool process_gone(pid_t pid) {
  // Killed members are reaped by whoever adopted them; a zombie counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcessTest, TimeLimitKillsTheWholeProcessGroup) {
  // The shell starts a helper in the background, names it, and then waits for ever.
  auto outcome = run_child(shell("sleep 600 & echo $! >&2; wait", 300ms));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::TimedOut);
  const pid_t helper = static_cast<pid_t>(std::stol(outcome->stderr_tail));
  for (int i = 0; i < 200 && !process_gone(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(helper)) << "the background helper outlived its group";
}

TEST(ChildProcessTest, ChildGetsNullInputAndNoLeakedDescriptor) {
  // A descriptor opened without O_CLOEXEC (as a library might) must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // cat ends at once on /dev/null; the test names the descriptor only if the shell inherited it.
  auto outcome = run_child(shell("cat; if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked " + fd + " >&2; fi"));
  ::close(leaked);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_status, 0);
  EXPECT_EQ(outcome->stderr_tail, "");
}

TEST(ChildProcessTest, ProgramThatCannotStartIsAStartError) {
  for (const char* program : {"/nonexistent/ffmpeg", "sh", "/etc/hostname"}) {
    auto outcome = run_child(ChildRequest{program, {}, 5s});
    ASSERT_FALSE(outcome.has_value()) << program;
    EXPECT_EQ(outcome.error().stage, ChildError::Stage::Start) << program;
    EXPECT_FALSE(outcome.error().message.empty());
  }
}

TEST(ChildProcessTest, ReportsAChildEndedBySignal) {
  auto outcome = run_child(shell("kill -TERM $$"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Signalled);
  EXPECT_EQ(outcome->signal, SIGTERM);
}

}  // namespace
}  // namespace palisor::process

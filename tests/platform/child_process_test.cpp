// The child-process layer against real children (/bin/sh scripts given as argv).
#include "platform/process/child_process.hpp"
#include "own_memory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// The shell holds a command's output in its own memory: 400 MB of it pass a 96 MiB bound while it
// grows and the child is killed there, its peak read; a child within the bound runs to its end.
TEST(ChildProcessTest, AChildPastItsResidentBoundIsKilledNearIt) {
  ChildRequest grows = shell("x=$(head -c 400000000 /dev/zero | tr '\\0' a); exit 0");
  grows.limits.resident_bytes = std::uint64_t{96} << 20;
  auto outcome = run_child(grows);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->resident_exceeded);
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Signalled);
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_GT(outcome->peak_resident_bytes, std::uint64_t{96} << 20);
  EXPECT_LT(outcome->peak_resident_bytes, std::uint64_t{400} << 20);

  ChildRequest small = shell("x=$(head -c 1000000 /dev/zero | tr '\\0' a); exit 4");
  small.limits.resident_bytes = std::uint64_t{96} << 20;
  outcome = run_child(small);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->resident_exceeded);
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Exited);
  EXPECT_EQ(outcome->exit_status, 4);
  EXPECT_GT(outcome->peak_resident_bytes, 0u);
}

// An output that finds no memory to grow into leaves run_child as std::bad_alloc, and the child
// is ended and reaped on the way out: no child of this process is left.
TEST(ChildProcessTest, AnOutputThatFindsNoMemoryLeavesNoChildBehind) {
  ChildRequest floods = shell("head -c 400000000 /dev/zero; sleep 60");
  floods.output_limit = std::size_t{1} << 30;
  bool ran_out = false;
  palisor::testing::with_address_space_left(std::uint64_t{128} << 20, [&] {
    try {
      (void)run_child(floods);
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
  });
  EXPECT_TRUE(ran_out);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, ReportsAChildEndedBySignal) {
  auto outcome = run_child(shell("kill -TERM $$"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->ending, ChildOutcome::Ending::Signalled);
  EXPECT_EQ(outcome->signal, SIGTERM);
}

ChildRequest started_ahead(std::string script) {
  ChildRequest request = shell(std::move(script));
  request.input = std::string_view();
  request.output_limit = 1024;
  request.started_ahead = true;
  return request;
}

// A child started ahead says on its own pipe (descriptor 3 here) when it is ready: one that then
// reads its input is waited for as any other; one that reads none of it within the take limit is
// ended and reaped (Untaken), its input left for another; one that ends or waits without a word
// was never ready, and one that ends while a child of its own holds its pipe is seen to end.
TEST(ChildProcessTest, AChildStartedAheadSaysItIsReadyAndIsEndedWhenItLeavesItsInputUnread) {
  const std::array<std::string_view, 1> input = {"figure"};
  auto reader = start_child(started_ahead("printf r >&3; cat"));
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  EXPECT_TRUE(reader->wait_ready(10s));
  auto read = wait_child(std::move(*reader), input, 10s, 5s);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->ending, ChildOutcome::Ending::Exited);
  EXPECT_EQ(std::string(read->output.begin(), read->output.end()), "figure");

  auto idle = start_child(started_ahead("printf r >&3; exec sleep 600"));
  ASSERT_TRUE(idle.has_value()) << idle.error().message;
  const pid_t pid = static_cast<pid_t>(idle->pid());
  EXPECT_TRUE(idle->wait_ready(10s));
  auto untaken = wait_child(std::move(*idle), input, 10s, 200ms);
  ASSERT_TRUE(untaken.has_value()) << untaken.error().message;
  EXPECT_EQ(untaken->ending, ChildOutcome::Ending::Untaken);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "the child was left unreaped";

  auto silent = start_child(started_ahead("exit 0"));
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->wait_ready(10s));
  auto mute = start_child(started_ahead("exec sleep 600"));
  ASSERT_TRUE(mute.has_value());
  EXPECT_FALSE(mute->wait_ready(100ms));
  auto left = start_child(started_ahead("sleep 600 & exit 0"));
  ASSERT_TRUE(left.has_value());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(left->wait_ready(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "its end was not seen";
}

// A child stopped by a signal is seen stopped until it is continued.
TEST(ChildProcessTest, AStoppedChildIsSeenStoppedUntilContinued) {
  auto child = start_child(started_ahead("printf r >&3; exec sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->wait_ready(10s));
  EXPECT_FALSE(child->is_stopped());
  const pid_t pid = static_cast<pid_t>(child->pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  for (int i = 0; i < 500 && !child->is_stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(child->is_stopped());
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  for (int i = 0; i < 500 && child->is_stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->is_stopped());
}

// Ending every child is for good within a process, so it runs in a process of its own (a death
// test that exits 0 when every check held and names the first that failed otherwise).
void end_all_children_scenario(const std::string& folder) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  // Two running children, each with a helper of its own in its group; each names its helper.
  std::vector<std::thread> runs;
  std::vector<std::expected<ChildOutcome, ChildError>> outcomes(2);
  for (int i = 0; i < 2; ++i) {
    const std::string file = folder + "/helper" + std::to_string(i);
    runs.emplace_back([&outcomes, i, file] {
      outcomes[i] = run_child(shell("sleep 600 & echo $! > " + file + ".tmp; mv " + file + ".tmp " + file + "; wait"));
    });
  }
  std::vector<pid_t> helpers;
  for (int i = 0; i < 2; ++i) {
    const std::string file = folder + "/helper" + std::to_string(i);
    for (int tries = 0; tries < 6000 && !std::ifstream(file); ++tries) std::this_thread::sleep_for(10ms);
    long pid = 0;
    if (!(std::ifstream(file) >> pid)) fail("a child did not start");
    helpers.push_back(static_cast<pid_t>(pid));
  }
  end_all_children();
  for (auto& run : runs) run.join();
  for (const auto& outcome : outcomes) {
    if (!outcome || outcome->ending != ChildOutcome::Ending::Signalled || outcome->signal != SIGKILL) {
      fail("a running child was not killed");
    }
  }
  for (pid_t helper : helpers) {
    for (int i = 0; i < 200 && !process_gone(helper); ++i) std::this_thread::sleep_for(10ms);
    if (!process_gone(helper)) fail("a helper outlived the end of its group");
  }
  auto later = run_child(shell("exit 0"));
  if (later || later.error().stage != ChildError::Stage::Start || later.error().code.value() != ECANCELED) {
    fail("a child started after the end");
  }
  std::_Exit(0);
}

TEST(ChildProcessTest, EndingAllChildrenKillsEveryRunningGroupAndRefusesLaterStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char folder[] = "/tmp/palisor-children-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  EXPECT_EXIT(end_all_children_scenario(folder), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(folder);
}

// A program killed while its child runs (a figure being drawn, a conversion) takes the child
// with it: the kernel's death signal, nothing the program could still do. The program is a death
// test's process that kills itself once its child has named itself.
TEST(ChildProcessTest, AChildDiesWithAKilledProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a program of its own, which finds the folder in its
  // environment.
  if (std::getenv("PALISOR_ORPHAN_FOLDER") == nullptr) {
    char made[] = "/tmp/palisor-orphan-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    ASSERT_EQ(::setenv("PALISOR_ORPHAN_FOLDER", made, 1), 0);
  }
  const std::string folder = std::getenv("PALISOR_ORPHAN_FOLDER");
  const std::string file = folder + "/child";
  EXPECT_EXIT(
      {
        const std::string script = "echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; exec sleep 600";
        std::thread run([&script] { (void)run_child(shell(script)); });
        for (int tries = 0; tries < 6000 && !std::ifstream(file); ++tries) std::this_thread::sleep_for(10ms);
        ::kill(::getpid(), SIGKILL);
        run.join();
      },
      ::testing::KilledBySignal(SIGKILL), "");
  long pid = 0;
  ASSERT_TRUE(std::ifstream(file) >> pid) << "the child did not start";
  for (int i = 0; i < 500 && !process_gone(static_cast<pid_t>(pid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(pid))) << "the child outlived the killed program";
  if (!process_gone(static_cast<pid_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::filesystem::remove_all(folder);
  ::unsetenv("PALISOR_ORPHAN_FOLDER");
}

}  // namespace
}  // namespace palisor::process

// The long-lived child against real children: the stand-in inference program plays a script.
#include "platform/process/long_lived_child.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace palisor::process {
namespace {

using namespace std::chrono_literals;

// Runs real child processes through spawn_long_lived and checks how their endings, pipes,
// environment, limited waits and kills look to the parent. start() places a script in this
// process's environment only around the spawn, so the child inherits it and plays it until it
// exits or is killed. A test then takes the pipes it needs, drains them with read_all(), and
// collects the exit code with wait(). Limits on a wait run on a ManualClock, which moves only when
// a test advances it.
std::filesystem::path stand_in() {
  const char* folder = std::getenv("PALISOR_TEST_BIN_DIR");
  return std::filesystem::path(folder ? folder : ".") / "palisor-infer";
}

// Starts the stand-in with this script (inherited from this process's environment).
std::unique_ptr<LongLivedChild> start(const std::string& script, std::optional<std::pair<std::string, std::string>> env = {},
                                      bool kill_on_drop = false) {
  ::setenv("PALISOR_STAND_IN_SCRIPT", script.c_str(), 1);
  // setenv changes the whole process, so the script is set just before the spawn and removed right
  // after, and a later child cannot pick it up.
  auto child = spawn_long_lived({stand_in(), std::move(env), true, kill_on_drop});
  ::unsetenv("PALISOR_STAND_IN_SCRIPT");
  // ADD_FAILURE records the failure but does not leave the function, so callers get null and must
  // check the pointer before using it.
  if (!child) ADD_FAILURE() << child.error().message;
  return child ? std::move(*child) : nullptr;
}

// Everything the child writes to one of its pipes, up to its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  // read gives 0 only once every writing end is closed, so this blocks until the child exits or
  // closes the pipe.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

TEST(ExitCodeTest, MapsStatusesToTheCodesTheSupervisorsExplain) {
  struct Case {
    int wait_status;
    std::uint32_t code;
  };
  // On Linux an exit code sits in bits 8 to 15 of a wait status and a fatal signal in the low 7
  // bits. So 3 << 8 is a plain exit with 3, while a bare SIGKILL (9) is a death by signal and
  // gives 128 + 9 = 137.
  const Case cases[] = {
      {0 << 8, 0},
      {3 << 8, 3},
      {127 << 8, 0xC0000135u},
      {SIGSEGV, 0xC0000005u},
      {SIGBUS, 0xC0000005u},
      {SIGILL, 0xC000001Du},
      {SIGABRT, 0xC0000409u},
      {SIGTERM, 128 + SIGTERM},
      {SIGKILL, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(exit_code_of_wait_status(c.wait_status)), c.code) << c.wait_status;
  }
}

TEST(LongLivedChildTest, RealEndingsReachTheCodeThroughThePidfd) {
  clock::ManualClock clock;
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  const Case cases[] = {{"exit 4", 4}, {"signal SEGV", 0xC0000005u}, {"signal ILL", 0xC000001Du}, {"exit 127", 0xC0000135u}};
  for (const Case& c : cases) {
    auto child = start(c.script);
    ASSERT_TRUE(child);
    // Without a limit, and with a clock nobody advances, only the child's own end can finish this
    // wait.
    auto code = child->wait(clock, std::nullopt);
    ASSERT_TRUE(code.has_value()) << c.script;
    EXPECT_EQ(static_cast<std::uint32_t>(*code), c.code) << c.script;
    // Once a child is reaped the kernel may give its id to another process, so a late kill must
    // answer false.
    EXPECT_FALSE(child->kill()) << "a reaped child is never signalled";
  }
}

TEST(LongLivedChildTest, InheritsOnlyItsThreePipesTheEnvironmentAndOneAddedVariable) {
  ::setenv("PALISOR_INFER_SESSION_CPU", "inherited", 1);
  ::setenv("PALISOR_KEPT", "yes", 1);
  // The added variable is already in the inherited environment with another value, so the output
  // shows that the added value replaces it.
  auto child = start("err_fds\nerr_env PALISOR_INFER_SESSION_CPU\nerr_env PALISOR_KEPT\nexit 0",
                     std::pair<std::string, std::string>("PALISOR_INFER_SESSION_CPU", "1"));
  ::unsetenv("PALISOR_INFER_SESSION_CPU");
  ::unsetenv("PALISOR_KEPT");
  ASSERT_TRUE(child);
  // This has to come before the wait below, since a reaped child's id no longer names it.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), child->pid()) << "a process group of its own";
  ::close(child->take_stdin());
  // The list 0,1,2 shows that no other descriptor of the test program reached the child. read_all
  // also closes the descriptor it was given.
  EXPECT_EQ(read_all(child->take_stderr()),
            "[palisor-infer] fds=0,1,2\n[palisor-infer] PALISOR_INFER_SESSION_CPU=1\n[palisor-infer] PALISOR_KEPT=yes\n");
  EXPECT_EQ(child->take_stderr(), -1) << "each pipe is handed out once";
  clock::ManualClock clock;
  EXPECT_EQ(child->wait(clock, std::nullopt), 0);
}

TEST(LongLivedChildTest, AMissingProgramIsAStartErrorAndARelativePathIsRefused) {
  auto missing = spawn_long_lived({"/nonexistent/palisor-infer", std::nullopt, true, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_FALSE(spawn_long_lived({"palisor-infer", std::nullopt, true, false}));
}

TEST(LongLivedChildTest, AWaitWithALimitEndsWhenTheClockPassesItAndAKillEndsTheChild) {
  clock::ManualClock clock;
  auto child = start("sleep 60000");
  ASSERT_TRUE(child);
  auto waited = std::async(std::launch::async, [&] { return child->wait(clock, 2s); });
  // The clock may move only after the other thread has set its timer; otherwise the 2 s would
  // count from the advanced time and get() would keep blocking.
  clock.wait_for_timers(1);
  clock.advance(2s);
  EXPECT_FALSE(waited.get().has_value());
  // Running out of time neither ends nor reaps the child, so it can still be killed and waited
  // for.
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait(clock, std::nullopt), 128 + SIGKILL);
}

TEST(LongLivedChildTest, KillOnDropEndsAChildStillRunning) {
  auto child = start("sleep 60000", std::nullopt, true);
  ASSERT_TRUE(child);
  // Copied first because reset() destroys the object that knows the id.
  const pid_t pid = static_cast<pid_t>(child->pid());
  child.reset();
  // The child is ours and not reaped: its end is visible to a wait on its id.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace palisor::process

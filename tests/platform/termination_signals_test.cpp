// The termination signals' watch, in a child process of the test (the signals and their
// dispositions are the process's): the first SIGTERM, SIGINT or SIGHUP reaches the callback on the
// watch's thread and the process goes on; a second one ends it at once with 128 + its number; once
// the watch is gone a signal ends the process as it always would.
#include "platform/process/termination_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace palisor::process {
namespace {

using namespace std::chrono_literals;

// How a child ended: "exit N" or "killed by N".
std::string ending(int status) {
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed by " + std::to_string(WTERMSIG(status));
}

// Runs `body` in a forked child; answers how the child ended.
template <class Body>
std::string in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ending(status);
}

// Waits (at most 5 s) for the callback to have seen `number`.
bool seen_within(const std::atomic<int>& seen, int number) {
  for (int i = 0; i < 500 && seen.load() != number; ++i) std::this_thread::sleep_for(10ms);
  return seen.load() == number;
}

TEST(TerminationSignalsTest, TheFirstSignalIsHandedOnAndASecondEndsTheProcessAtOnce) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(termination_signal_name(number));
    const std::string ended = in_child([number] {
      std::atomic<int> seen{0};
      auto watch = TerminationSignalWatch::start([&](int received) { seen.store(received); });
      if (!watch) return 10;
      ::raise(number);
      if (!seen_within(seen, number)) return 11;
      ::raise(number);  // ends the process here
      std::this_thread::sleep_for(5s);
      return 12;
    });
    EXPECT_EQ(ended, "exit " + std::to_string(128 + number));  // the handler's own end
  }
}

TEST(TerminationSignalsTest, OnceTheWatchIsGoneASignalEndsTheProcess) {
  const std::string ended = in_child([] {
    std::atomic<int> seen{0};
    {
      auto watch = TerminationSignalWatch::start([&](int received) { seen.store(received); });
      if (!watch) return 10;
      ::raise(SIGTERM);
      if (!seen_within(seen, SIGTERM)) return 11;
    }
    ::raise(SIGTERM);
    std::this_thread::sleep_for(5s);
    return 12;
  });
  EXPECT_EQ(ended, "killed by " + std::to_string(SIGTERM));  // the default disposition, not the handler
}

}  // namespace
}  // namespace palisor::process

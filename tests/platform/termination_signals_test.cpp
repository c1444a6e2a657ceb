// The termination signals' watch, in a child process of the test (the signals and their
// dispositions are the process's): every first SIGTERM, SIGINT or SIGHUP reaches the callback on
// the watch's thread and the process goes on, so two different ones (a logout's SIGTERM and
// SIGHUP, in either order) are both handed on; a repeat of the same one ends the process at once
// by that signal; a forgotten signal (its exit was refused) is not spent; once the watch is gone a
// signal ends the process as it always would.
#include "platform/process/termination_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Waits (at most 5 s) for the callback to have been called `count` times.
bool seen_within(const std::atomic<int>& seen, int count) {
  for (int i = 0; i < 500 && seen.load() < count; ++i) std::this_thread::sleep_for(10ms);
  return seen.load() >= count;
}

// Raises each signal of `signals` in turn, each once the one before reached the callback (and,
// where `forget_after` says so, forgets before the next); answers how the process ended: "exit 0"
// when it went on past the last.
std::string raised_in_turn(const std::vector<int>& signals, int forget_after = -1) {
  return in_child([&] {
    std::atomic<int> seen{0};
    auto watch = TerminationSignalWatch::start([&](int) { seen.fetch_add(1); });
    if (!watch) return 10;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      ::raise(signals[i]);
      if (!seen_within(seen, static_cast<int>(i) + 1)) return 11;
      if (static_cast<int>(i) == forget_after) watch->forget();
    }
    return 0;
  });
}

TEST(TerminationSignalsTest, TwoDifferentSignalsAreBothHandedOnAndTheProcessGoesOn) {
  const int kinds[] = {SIGTERM, SIGINT, SIGHUP};
  for (const int first : kinds) {
    for (const int second : kinds) {
      if (first == second) continue;
      SCOPED_TRACE(std::string(termination_signal_name(first)) + " then " + termination_signal_name(second));
      EXPECT_EQ(raised_in_turn({first, second}), "exit 0");
    }
  }
}

TEST(TerminationSignalsTest, ARepeatOfTheSameSignalEndsTheProcessByThatSignal) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(termination_signal_name(number));
    // The parent sees the signal itself, not an exit code made of it.
    EXPECT_EQ(raised_in_turn({number, number}), "killed by " + std::to_string(number));
    // A logout's pair, then the same signal again.
    const int other = number == SIGHUP ? SIGTERM : SIGHUP;
    EXPECT_EQ(raised_in_turn({number, other, number}), "killed by " + std::to_string(number));
  }
}

TEST(TerminationSignalsTest, AForgottenSignalIsNotSpent) {
  // Refused and forgotten: the same signal later is handed on again, and only its repeat ends it.
  EXPECT_EQ(raised_in_turn({SIGTERM, SIGTERM}, 0), "exit 0");
  EXPECT_EQ(raised_in_turn({SIGTERM, SIGTERM, SIGTERM}, 0), "killed by " + std::to_string(SIGTERM));
}

TEST(TerminationSignalsTest, OnceTheWatchIsGoneASignalEndsTheProcess) {
  const std::string ended = in_child([] {
    std::atomic<int> seen{0};
    {
      auto watch = TerminationSignalWatch::start([&](int) { seen.fetch_add(1); });
      if (!watch) return 10;
      ::raise(SIGTERM);
      if (!seen_within(seen, 1)) return 11;
    }
    ::raise(SIGTERM);
    std::this_thread::sleep_for(5s);
    return 12;
  });
  EXPECT_EQ(ended, "killed by " + std::to_string(SIGTERM));  // the default disposition, not the handler
}

}  // namespace
}  // namespace palisor::process

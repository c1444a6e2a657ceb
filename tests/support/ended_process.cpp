/*
 * Forks and at once reaps a child to get an id without a process, and reads a process's state from
 * /proc, once or polled every 10 ms up to a limit.
 */
#include "ended_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace palisor::testing {

pid_t ended_process_id() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushes that the child copied from the test program.
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true;  // reaped between the open and the read (ESRCH): gone
  }
  // The state follows the command name's closing parenthesis: Z is a zombie.
  const auto close = text.rfind(')');
  // The last parenthesis counts because a name may hold one too: in "7 (a) b) Z" it is at 7 and
  // the state at 9.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace palisor::testing

#include "platform/process/fd_wait.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>

namespace palisor::process {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(FdWaitTest, ReadyEndedAndTimedOut) {
  Pipe data;
  Pipe end;
  clock::ManualClock manual;
  // Nothing to read, and the time runs out: on the clock's advance, however long the limit.
  auto waited = std::async(std::launch::async, [&] {
    return wait_ready(data.read_end(), FdDirection::Read, end.read_end(), manual, std::chrono::hours(1));
  });
  manual.wait_for_timers(1);
  manual.advance(std::chrono::hours(1));
  EXPECT_EQ(waited.get(), FdReady::TimedOut);
  // The end descriptor fires: Ended; with data beside it, Ready wins.
  ASSERT_EQ(::write(end.write_end(), "x", 1), 1);
  EXPECT_EQ(wait_ready(data.read_end(), FdDirection::Read, end.read_end(), manual, std::nullopt), FdReady::Ended);
  ASSERT_EQ(::write(data.write_end(), "x", 1), 1);
  EXPECT_EQ(wait_ready(data.read_end(), FdDirection::Read, end.read_end(), manual, 1s), FdReady::Ready);
}

// A wait answered long before its limit keeps no descriptor open for that limit's timer, so a
// reader that waits once per chunk of a child's output does not run out of them.
TEST(FdWaitTest, AWaitEndedBeforeItsLimitLeavesNoDescriptorOpen) {
  Pipe data;
  ASSERT_EQ(::write(data.write_end(), "x", 1), 1);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(wait_ready(data.read_end(), FdDirection::Read, -1, clock::system_clock(), std::chrono::hours(1)),
              FdReady::Ready);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace palisor::process

// The line reader over a child's output pipe: lines, bounds, waits on the clock, the memory a
// line over the bound holds, and the end of the stream with the child's end although something
// it left running still holds the pipe.
#include "child_io/line_source.hpp"

#include "platform/clock/manual_clock.hpp"
#include "platform/process/long_lived_child.hpp"
#include "own_memory.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include "test_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace palisor::child_io {
namespace {

using namespace std::chrono_literals;

using Pipe = testing::TestPipe;

// Every line until the end, as "text" or "text[overlong]".
std::vector<std::string> all_lines(LineSource& source, clock::Clock& clock) {
  std::vector<std::string> lines;
  for (;;) {
    auto next = recv_child_line(source, clock, std::nullopt);
    if (next.kind != WaitKind::Item) return lines;
    lines.push_back(next.item->text + (next.item->overlong ? "[overlong]" : ""));
  }
}

TEST(LineSourceTest, SplitsLinesDropsCarriageReturnsAndDeliversALastUnendedLine) {
  clock::ManualClock clock;
  Pipe pipe;
  LineSource source(pipe.read, 16, 4);
  std::thread writer([&] {
    pipe.put("a\r\nb\n\n");
    pipe.put(std::string(40, 'x') + "\nafter\n");  // overlong: cut to 4 bytes, the rest dropped
    pipe.put("c\r\r\nlast");
    pipe.close_write();
  });
  EXPECT_EQ(all_lines(source, clock),
            (std::vector<std::string>{"a", "b", "", "xxxx[overlong]", "after", "c\r", "last"}));
  writer.join();
}

TEST(LineSourceTest, ALineOfIllFormedUtf8EndsTheStream) {
  clock::ManualClock clock;
  Pipe pipe;
  LineSource source(pipe.read, kStdoutLineBound, 64);
  pipe.put("good\n\xFF\xFEgarbage\nnever\n");
  pipe.close_write();
  EXPECT_EQ(all_lines(source, clock), std::vector<std::string>{"good"});
}

TEST(LineSourceTest, AWaitTimesOutOnTheClockAndALaterWaitStillGetsTheLine) {
  clock::ManualClock clock;
  Pipe pipe;
  LineSource source(pipe.read, 1024, 64);
  pipe.put("part");
  auto first = std::async(std::launch::async, [&] { return source.next(clock, 30s); });
  clock.wait_for_timers(1);
  clock.advance(30s);
  EXPECT_EQ(first.get().kind, WaitKind::TimedOut);
  pipe.put("ial\n");
  auto second = source.next(clock, 30s);
  ASSERT_EQ(second.kind, WaitKind::Item);
  EXPECT_EQ(second.item->text, "partial");
}

// A line far over the bound, without a line feed for 100 MiB: the source never holds more than
// the bound while it grows, gives the memory back the moment the bound is passed, and drops the
// rest as it arrives; the next line comes whole.
TEST(LineSourceTest, ALineOverTheBoundHoldsAtMostTheBoundAndGivesItBack) {
  constexpr std::size_t kBound = 4u * 1024 * 1024;
  constexpr std::size_t kLine = 100u * 1024 * 1024;
  clock::ManualClock clock;
  Pipe pipe;
  LineSource source(pipe.read, kBound, 16);
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    const std::string piece(1024 * 1024, 'x');
    for (std::size_t sent = 0; sent < kLine; sent += piece.size()) {
      pipe.put(piece);
      written += piece.size();
    }
    pipe.put("\nafter\n");
    pipe.close_write();
  });
  std::size_t most = 0;
  std::size_t most_past_bound = 0;  // held once the source has surely read past the bound
  std::vector<std::string> lines;
  for (;;) {
    // A piece is written only once the pipe took it: the source has read all but a pipe's worth.
    const bool past_bound = written.load() > kBound + 2u * 1024 * 1024;
    auto next = source.next(clock, 0s);  // the pipe's bytes as they come, no wait
    most = std::max(most, source.held_bytes());
    if (past_bound && lines.empty()) most_past_bound = std::max(most_past_bound, source.held_bytes());
    if (next.kind == WaitKind::Closed) break;
    if (next.kind != WaitKind::Item) continue;
    lines.push_back(next.item->text + (next.item->overlong ? "[overlong]" : ""));
    if (next.item->overlong) {
      EXPECT_LT(source.held_bytes(), 64u * 1024) << "the overlong line's memory is given back";
    }
  }
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(16, 'x') + "[overlong]", "after"}));
  EXPECT_LE(most, kBound + 64u * 1024);
  EXPECT_LT(most_past_bound, 64u * 1024) << "the bytes of the line so far are given back as it passes the bound";
  ::testing::Test::RecordProperty("most_held_bytes", std::to_string(most));
}

// Long lines under the stdout bound, handed on whole: each keeps no more room than twice its
// length, whether it grew by doubling or past 1 MiB to the bound's room at once, so lines queued
// behind a slow consumer cost what they are.
TEST(LineSourceTest, ALineHandedOnKeepsNoMoreRoomThanItsLength) {
  const std::size_t lengths[] = {1000, 600u * 1024, 1024u * 1024 + 1, 3u * 1024 * 1024, 40u * 1024 * 1024};
  clock::ManualClock clock;
  Pipe pipe;
  LineSource source(pipe.read, kStdoutLineBound, 64);
  std::thread writer([&] {
    for (std::size_t length : lengths) pipe.put(std::string(length, 'y') + "\r\n");
    pipe.close_write();
  });
  std::vector<SourceLine> queued;  // held as a consumer's queue holds them
  for (;;) {
    auto next = source.next(clock, std::nullopt);
    if (next.kind != WaitKind::Item) break;
    queued.push_back(std::move(*next.item));
  }
  writer.join();
  ASSERT_EQ(queued.size(), std::size(lengths));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    EXPECT_FALSE(queued[i].overlong);
    EXPECT_EQ(queued[i].text.size(), lengths[i]);
    EXPECT_LE(queued[i].text.capacity(), 2 * lengths[i]) << "room kept by a line handed on";
  }
}

// Overlong lines of 70 MiB at the stdout bound, each read on a thread of its own as each child
// start's reader is: what the lines held is given back to the system, not kept in the threads'
// malloc arenas (once the allocator has raised its threshold for mappings after the first line,
// buffers that grow by doubling would stay there, some 32 MiB an arena).
TEST(LineSourceTest, OverlongLinesReadOnThreadsOfTheirOwnLeaveNothingResident) {
  constexpr std::size_t kLine = 70u * 1024 * 1024;
  const std::string piece(1024 * 1024, 'x');
  const std::size_t before = palisor::testing::own_status_bytes("VmRSS");
  for (int start = 0; start < 4; ++start) {
    Pipe pipe;
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kLine; sent += piece.size()) pipe.put(piece);
      pipe.close_write();
    });
    std::thread reader([&] {
      clock::ManualClock clock;
      LineSource source(pipe.read, kStdoutLineBound, 16);
      auto line = source.next(clock, std::nullopt);
      EXPECT_TRUE(line.kind == WaitKind::Item && line.item->overlong);
    });
    reader.join();
    writer.join();
  }
  const std::size_t after = palisor::testing::own_status_bytes("VmRSS");
  const std::size_t kept = after > before ? after - before : 0;
  ::testing::Test::RecordProperty("kept_resident_bytes", std::to_string(kept));
  EXPECT_LT(kept, 8u * 1024 * 1024) << kept << " bytes more resident after the lines";
}

// A child that writes a line, leaves a child of its own (in a session of its own, out of reach of
// its group) holding its standard output, and exits: the line comes, then the stream ends with
// the child, long before the left child lets go of the pipe.
TEST(LineSourceTest, TheStreamEndsWithTheChildWhoeverStillHoldsThePipe) {
  testing::TempDir dir;
  const auto script = dir / "leaves_child.sh";
  const auto left = dir / "left";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho hello\nsetsid sleep 60 </dev/null 2>/dev/null &\necho $! > " << left.string()
        << "\nexit 0\n";
  }
  ::chmod(script.c_str(), 0755);
  auto child = process::spawn_long_lived(process::LongLivedRequest{script, std::nullopt, false, true});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  LineSource source((*child)->take_stdout(), kStdoutLineBound, 64, false, (*child)->end_signal());
  clock::ManualClock clock;
  auto first = recv_child_line(source, clock, std::nullopt);
  ASSERT_EQ(first.kind, WaitKind::Item);
  EXPECT_EQ(first.item->text, "hello");
  // Bounded: a source that waited for the end of file would wait for the left child.
  auto ended = std::async(std::launch::async, [&] { return recv_child_line(source, clock::system_clock(), 20s).kind; });
  EXPECT_EQ(ended.get(), WaitKind::Closed);
  std::ifstream pid_file(left);
  long pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace palisor::child_io

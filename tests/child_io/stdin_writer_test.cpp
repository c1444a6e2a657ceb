// The stdin writer of a child: lines in order, the end of the input with the queue, a failed
// write with the record of the lines lost with the child, and what its progress tells the
// supervisor about a pipe that takes bytes slowly or not at all.
#include "child_io/stdin_writer.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include "test_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace palisor::child_io {
namespace {

using namespace std::chrono_literals;

using OutputPipe = testing::TestPipe;

TEST(StdinWriterTest, WritesTheLinesInOrderAndClosesTheInputWhenTheQueueEnds) {
  OutputPipe pipe;
  auto [sender, receiver] = Channel<std::string>::make();
  sender.send("{\"type\":\"ping\"}\n");
  sender.send("{\"type\":\"cancel\"}\n");
  { auto gone = std::move(sender); }
  int failures = 0;
  run_stdin_writer(pipe.write, std::move(receiver),
                   StdinWriterSetup{.child_name = "palisor-infer", .tag = "[sidecar] ", .diagnostic = nullptr,
                                    .on_failure = [&] { ++failures; }});
  pipe.write = -1;
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "{\"type\":\"ping\"}\n{\"type\":\"cancel\"}\n") << "end of input follows the last line";
  EXPECT_EQ(failures, 0);
  ::close(pipe.read);
}

// The record names the child, the line being written and the queued ones (the first 8 by type
// and size, then a count), each child under its own tag.
TEST(StdinWriterTest, AFailedWriteIsReportedWithTheLostLinesRunsTheHookAndRefusesLaterLines) {
  struct Case {
    std::string child;
    std::string tag;
    int queued;
    std::string lost;
  };
  const Case cases[] = {
      {"palisor-infer", "[sidecar] ", 0, "[sidecar] 1 line lost with palisor-infer: being written type=Some(\"ping\") bytes=15"},
      {"palisor-audio", "[audio_sidecar] ", 9,
       "[audio_sidecar] 10 lines lost with palisor-audio: being written type=Some(\"ping\") bytes=15; queued: "
       "type=None bytes=3, type=Some(\"q1\") bytes=13, type=Some(\"q2\") bytes=13, type=Some(\"q3\") bytes=13, "
       "type=Some(\"q4\") bytes=13, type=Some(\"q5\") bytes=13, type=Some(\"q6\") bytes=13, "
       "type=Some(\"q7\") bytes=13 (and 1 more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    OutputPipe pipe;
    ::close(pipe.read);  // the child is gone
    auto [sender, receiver] = Channel<std::string>::make();
    sender.send("{\"type\":\"ping\"}\n");
    for (int i = 0; i < c.queued; ++i) sender.send(i == 0 ? "abc\n" : "{\"type\":\"q" + std::to_string(i) + "\"}\n");
    std::vector<std::string> lines;
    int failures = 0;
    run_stdin_writer(pipe.write, std::move(receiver),
                     StdinWriterSetup{.child_name = c.child,
                                      .tag = c.tag,
                                      .diagnostic = [&](std::string_view line) { lines.emplace_back(line); },
                                      .on_failure = [&] { ++failures; }});
    pipe.write = -1;
    EXPECT_EQ(lines, (std::vector<std::string>{c.tag + "stdin write error: Broken pipe", c.lost}));
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(sender.send("{\"type\":\"cancel\"}\n"));
  }
}

// Waits (real time, bounded far past any working step) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// A reader that takes the line's bytes slowly keeps the pipe live however long the line takes,
// also one that reads too little a second for the pipe to take another write (it takes one only
// once a whole page is free): the pipe's fill falling is progress too, and tells what the reader
// has read. Once it stops reading, the pipe counts as stalled when the bound has passed on the
// clock.
TEST(StdinWriterTest, APipeThatTakesBytesSlowlyIsLiveAndOneThatTakesNoneIsStalled) {
  for (const std::size_t per_second : {std::size_t{16384}, std::size_t{200}}) {
    SCOPED_TRACE(per_second);
    clock::ManualClock clock;
    OutputPipe pipe;
    auto progress = std::make_shared<WriterProgress>();
    auto [sender, receiver] = Channel<std::string>::make();
    sender.send(std::string(4 * 1024 * 1024, 'x') + "\n");  // far more than the pipe holds
    std::thread writer([&, receiver = std::move(receiver)]() mutable {
      run_stdin_writer(pipe.write, std::move(receiver),
                       StdinWriterSetup{.child_name = "palisor-ble-helper", .tag = "", .diagnostic = nullptr,
                                        .on_failure = nullptr, .end = {}, .progress = progress, .clock = &clock});
    });
    ASSERT_TRUE(eventually([&] { return progress->stalled_since().has_value(); }));
    EXPECT_FALSE(progress->stalled_at(clock.now_steady()));
    std::vector<char> buffer(per_second);
    std::uint64_t read = 0;
    for (int second = 0; second < 8; ++second) {
      clock.advance(1s);
      std::size_t got = 0;
      while (got < per_second) {
        const ssize_t n = ::read(pipe.read, buffer.data() + got, per_second - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
      read += got;
      const clock::SteadyTime now = clock.now_steady();
      ASSERT_TRUE(eventually([&] { return progress->stalled_since() == now; })) << "the bytes taken are seen";
      EXPECT_FALSE(progress->stalled_at(clock.now_steady())) << "a slow reader is live";
      ASSERT_TRUE(eventually([&] { return progress->read_bytes() == read; })) << "what the reader read is known";
    }
    clock.advance(kStalledPipeBound - 1s);
    EXPECT_FALSE(progress->stalled_at(clock.now_steady()));
    clock.advance(1s);
    EXPECT_TRUE(progress->stalled_at(clock.now_steady())) << "nothing taken for the bound";
    ::close(pipe.read);  // the writer's wait ends in a failed write
    { auto gone = std::move(sender); }
    writer.join();
    EXPECT_FALSE(progress->stalled_since().has_value());
    EXPECT_EQ(progress->read_bytes(), read) << "what was left in the pipe was never read";
  }
}

// At the end of the queue the input stays open until the child has read what the pipe holds, so
// the progress knows it read every line; a child that never reads holds the writer only until it
// ends. The writer's looks at the pipe run on a clock of the test: between two of them nothing
// can close the input but the child's end.
TEST(StdinWriterTest, AtTheQueuesEndTheChildReadsThePipeToItsEndBeforeTheInputCloses) {
  constexpr auto kLook = 50ms;  // the writer's look at a pipe with unread bytes
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a child that reads" : "a child that ends without reading");
    clock::ManualClock looks;
    OutputPipe pipe;
    OutputPipe child_end;  // readable once the "child" has ended
    auto progress = std::make_shared<WriterProgress>();
    auto [sender, receiver] = Channel<std::string>::make();
    const std::string lines = "{\"type\":\"set_pin\"}\n{\"device_id\":\"AA\",\"type\":\"forget\"}\n";
    sender.send(lines.substr(0, 19));
    sender.send(lines.substr(19));
    { auto gone = std::move(sender); }
    std::atomic<bool> ended{false};
    std::thread writer([&, receiver = std::move(receiver)]() mutable {
      run_stdin_writer(pipe.write, std::move(receiver),
                       StdinWriterSetup{.child_name = "palisor-ble-helper", .tag = "", .diagnostic = nullptr,
                                        .on_failure = nullptr, .end = process::EndSignal(::dup(child_end.read)),
                                        .progress = progress, .clock = nullptr, .drain_clock = &looks});
      ended = true;
    });
    // Whatever fails below, the "child" ends, so the writer ends before what it uses goes.
    struct EndsTheWriter {
      std::thread& writer;
      OutputPipe& child_end;
      ~EndsTheWriter() {
        if (!writer.joinable()) return;
        child_end.put("x");
        writer.join();
      }
    } ends_the_writer{writer, child_end};
    // The writer waits for its next look (a timer of the clock), or it closed the input at once.
    const auto waits_or_ended = [&] { return ended || looks.pending_timers() >= 1; };
    ASSERT_TRUE(eventually(waits_or_ended)) << "the writer neither waited for the child nor ended";
    for (int look = 0; look < 3; ++look) {
      EXPECT_FALSE(ended) << "the input stays open while the pipe holds unread lines (look " << look << ")";
      looks.advance(kLook);
      ASSERT_TRUE(eventually(waits_or_ended)) << "the writer did not look again (look " << look << ")";
    }
    EXPECT_FALSE(ended) << "the input stays open while the pipe holds unread lines";
    if (reads) {
      std::string got(lines.size(), '\0');
      for (std::size_t done = 0; done < got.size();) {  // the bytes are in the pipe already
        const ssize_t n = ::read(pipe.read, got.data() + done, got.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(got, lines);
      looks.advance(kLook);  // the next look finds the pipe read to its end
      ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the input stayed open after the child read it all";
      char after = 0;
      EXPECT_EQ(::read(pipe.read, &after, 1), 0) << "the end of input follows the last line";
      writer.join();
      EXPECT_EQ(progress->read_bytes(), lines.size());
    } else {
      child_end.put("x");
      ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the writer did not end with the child";
      writer.join();
      EXPECT_EQ(progress->read_bytes(), 0u);
    }
    ::close(pipe.read);
    ::close(child_end.read);
    child_end.close_write();
  }
}

}  // namespace
}  // namespace palisor::child_io

// The line I/O of the child programs around child_io: the channels with their three wait
// outcomes, the bounded reply queue and the inference program's standard-error drain.
#include "core/channel.hpp"
#include "sidecar/reply_queue.hpp"
#include "sidecar/stderr_capture.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include "test_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;

using Pipe = testing::TestPipe;

// A copied sender counts as a sender of its own: the channel stays open until the copy and the
// original are both gone, and even then the queued items come out before Closed does.
TEST(ChannelTest, ClosesAfterTheLastSenderOnceItsItemsAreTakenAndRefusesSendsWithoutAReceiver) {
  clock::ManualClock clock;
  auto [sender, receiver] = Channel<int>::make();
  {
    // This copy dies at the end of the block, but its item stays queued and the original can still
    // send.
    auto copy = sender;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_TRUE(sender.send(2));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(clock, std::nullopt).item, 1);
  EXPECT_EQ(receiver.recv(clock, std::nullopt).item, 2);
  EXPECT_EQ(receiver.recv(clock, std::nullopt).kind, WaitKind::Closed);

  auto [lonely, dropped] = Channel<int>::make();
  { auto gone = std::move(dropped); }
  EXPECT_FALSE(lonely.send(3));
}

TEST(ChannelTest, AWaitTimesOutAndTheItemThatComesLaterStaysQueued) {
  clock::ManualClock clock;
  auto [sender, receiver] = Channel<std::string>::make();
  // The lambda borrows the clock and the receiver. The future of std::async joins in its
  // destructor, and it is declared last, so the wait is over before either of them goes.
  auto waited = std::async(std::launch::async, [&, r = &receiver] { return r->recv(clock, 30s); });
  // The clock may move only once the wait has set its timer; a wait that began after the advance
  // would count its 30s from the later time and never end.
  clock.wait_for_timers(1);
  clock.advance(30s);
  EXPECT_EQ(waited.get().kind, WaitKind::TimedOut);
  sender.send("late");
  EXPECT_EQ(receiver.recv(clock, 30s).item, "late");
}

// At its bound a channel refuses try_send (an empty one takes any single item), and
// wait_for_room holds its caller until an item is taken or the receiver goes.
TEST(ChannelTest, ABoundedChannelRefusesAtItsBoundAndWaitsForRoom) {
  clock::ManualClock clock;
  // At most 2 items and 10 bytes. The weight is the number the sender passes along, not a measured
  // length.
  auto [sender, receiver] = Channel<std::string>::make(ChannelBounds{2, 10});
  EXPECT_EQ(sender.try_send("a huge line", 11), Delivery::Queued) << "alone, even past the byte bound";
  EXPECT_EQ(sender.try_send("b", 1), Delivery::Full);
  EXPECT_EQ(receiver.try_recv(), "a huge line");
  EXPECT_EQ(sender.try_send("12345", 5), Delivery::Queued);
  EXPECT_EQ(sender.try_send("123456", 6), Delivery::Full) << "5 + 6 bytes pass 10";
  // 5 + 5 bytes reach the bound of 10 exactly, which is still accepted.
  EXPECT_EQ(sender.try_send("12345", 5), Delivery::Queued);
  EXPECT_EQ(sender.try_send("x", 1), Delivery::Full) << "2 items";
  // The channel now holds 3 items and 24 bytes, so wait_for_room below has to wait for both
  // figures to fall.
  EXPECT_TRUE(sender.send("past the bound", 14)) << "send queues past the bound";

  auto waited = std::async(std::launch::async, [s = &sender] { return s->wait_for_room(); });
  // wait_for_room takes no clock, so these checks wait in real time.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(receiver.recv(clock, std::nullopt).item, "12345");
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "2 items still there";
  // One item is left, below the bound of 2, but its 14 bytes alone still pass 10.
  EXPECT_EQ(receiver.recv(clock, std::nullopt).item, "12345");
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "14 bytes still there";
  EXPECT_EQ(receiver.recv(clock, std::nullopt).item, "past the bound");
  EXPECT_TRUE(waited.get());

  // A single item whose weight equals the byte bound already leaves no room, so the next wait
  // cannot end by itself.
  sender.send("a", 10);
  // Nothing here waits for the call to begin, so the receiver may go before or during it; the
  // answer is false either way.
  auto abandoned = std::async(std::launch::async, [s = &sender] { return s->wait_for_room(); });
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(abandoned.get()) << "a receiver that goes ends the wait";
  EXPECT_EQ(sender.try_send("b", 1), Delivery::Refused);
}

// The ids left in a reply queue, oldest first (the queue is emptied).
std::vector<int> queued_ids(ReplyQueue<int>::Receiver& receiver) {
  // The loop tests the optional and not the id in it, so id 0 does not end it.
  std::vector<int> ids;
  while (auto id = receiver.try_recv()) ids.push_back(*id);
  return ids;
}

TEST(ReplyQueueTest, KeepsTheNewestWithinBothBoundsAndReportsTheFirstOverflowOfEachInterval) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> weights;  // item i weighs weights[i]
    std::vector<int> kept;
    std::size_t first_overflow;  // index of the one FirstOverflow, or weights.size() for none
  };
  // Of 100 light items the last 64 stay: 100 - 64 = 36, so the ids run from 36 to 99.
  std::vector<int> first64(64), last64(64);
  for (int i = 0; i < 64; ++i) {
    first64[static_cast<std::size_t>(i)] = i;
    last64[static_cast<std::size_t>(i)] = 36 + i;
  }
  // In the third case 40 + 30 = 70 MiB pushes out item 0 at index 1, then 30 + 20 = 50 MiB fits,
  // which leaves {1, 2}. An overflow index of 64 means none in the first case, which has 64 items,
  // but the 65th item in the second.
  const Case cases[] = {
      {"64 light items fit", std::vector<std::size_t>(64, 1024), first64, 64},
      {"the 65th pushes out the oldest", std::vector<std::size_t>(100, 1024), last64, 64},
      {"bytes: 40 + 30 MiB pass 64 MiB", {40 * MiB, 30 * MiB, 20 * MiB}, {1, 2}, 1},
      {"one item of exactly 64 MiB fits alone", {10, 64 * MiB}, {1}, 1},
      {"one item above 64 MiB is dropped with the rest", {10, 64 * MiB + 1}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = ReplyQueue<int>::make();
    std::size_t first_overflow = c.weights.size();
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      const Delivery delivery = sender.push_out_oldest(static_cast<int>(i), c.weights[i]);
      ASSERT_NE(delivery, Delivery::Refused);
      if (delivery == Delivery::FirstOverflow) {
        // The index still at its starting value means that no overflow was reported before this
        // one.
        EXPECT_EQ(first_overflow, c.weights.size()) << "reported once, at item " << i;
        first_overflow = i;
      }
      EXPECT_LE(receiver.figures().items, kReplyQueueItems);
      EXPECT_LE(receiver.figures().bytes, kReplyQueueBytes);
    }
    EXPECT_EQ(first_overflow, c.first_overflow);
    // Items pushed out later count as accepted too, as does the oversized one that is not kept.
    EXPECT_EQ(receiver.figures().accepted, c.weights.size());
    EXPECT_EQ(queued_ids(receiver), c.kept);
  }
}

TEST(ReplyQueueTest, ADiscardCountsWhatNobodyTookAndRearmsTheOverflowReport) {
  auto [sender, receiver] = ReplyQueue<int>::make();
  for (int i = 0; i < 70; ++i) sender.push_out_oldest(i, 1);
  // 70 pushes into 64 places drop ids 0 to 5, so 6 is the oldest left.
  EXPECT_EQ(receiver.try_recv(), 6);
  // The item taken above is in neither number, hence 69 and not 70.
  EXPECT_EQ(receiver.discard_unclaimed(), 63u + 6u) << "63 still queued, 6 pushed out";
  EXPECT_EQ(receiver.figures().items, 0u);
  EXPECT_EQ(receiver.figures().bytes, 0u);
  EXPECT_EQ(receiver.discard_unclaimed(), 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sender.push_out_oldest(i, 1), Delivery::Queued);
  EXPECT_EQ(sender.push_out_oldest(64, 1), Delivery::FirstOverflow);
  // This push drops an item as well, but the overflow was already reported since the discard, so
  // it answers Queued.
  EXPECT_EQ(sender.push_out_oldest(65, 1), Delivery::Queued);
}

TEST(ReplyQueueTest, WaitsEndInAnItemClosedOrTimedOutAndAGoneReceiverRefuses) {
  clock::ManualClock clock;
  auto [sender, receiver] = ReplyQueue<std::string>::make();
  auto waited = std::async(std::launch::async, [&, r = &receiver] { return r->recv(clock, 30s); });
  clock.wait_for_timers(1);
  clock.advance(30s);
  EXPECT_EQ(waited.get().kind, WaitKind::TimedOut);
  // The timed-out wait left the queue usable, and this item is queued before the sender goes.
  sender.push_out_oldest("late", 4);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(clock, 30s).item, "late") << "an item queued before the close still comes";
  EXPECT_EQ(receiver.recv(clock, std::nullopt).kind, WaitKind::Closed);

  auto [lonely, dropped] = ReplyQueue<std::string>::make();
  { auto gone = std::move(dropped); }
  EXPECT_EQ(lonely.push_out_oldest("x", 1), Delivery::Refused);
}

TEST(StderrDrainTest, KeepsBoundedTrimmedLinesWithBadUtf8Replaced) {
  Pipe pipe;
  auto tail = std::make_shared<StderrTail>();
  std::vector<std::string> lines;
  // The writer needs its own thread: a pipe holds far less than the 3 MiB line, so put would block
  // with nobody reading.
  std::thread writer([&] {
    // Three lines: one trimmed to its word, one of blanks that is kept as an empty line, and one
    // of bad bytes, where the lone \xFF and the cut-short \xE2\x80 become one replacement
    // character each.
    pipe.put("  padded \t\n   \n\xFF\xE2\x80\n");
    pipe.put(std::string(3 * 1024 * 1024, 'y') + "\n");  // one line far above the bound
    // The multi-byte characters around the word are valid UTF-8 spaces and are trimmed as the
    // ASCII ones are.
    pipe.put("\xE2\x80\x83spaced\xE3\x80\x80\n");
    // Closing the write end gives the reader its end of input; without it run_stderr_reader would
    // not return and the join would not be reached.
    pipe.close_write();
  });
  child_io::run_stderr_reader(pipe.read,
                              inference_stderr_sink(tail, [&](std::string_view line) { lines.emplace_back(line); }));
  writer.join();
  const auto kept = tail->lines();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0], "padded");
  EXPECT_EQ(kept[1], "");
  EXPECT_EQ(kept[2], "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The rest of the long line is dropped and not carried into a further line, as the count of 5
  // shows.
  EXPECT_EQ(kept[3], std::string(child_io::kStderrLineBound, 'y'));
  EXPECT_EQ(kept[4], "spaced");
  // The callback gets the line with the program's prefix, while the tail keeps it bare.
  EXPECT_EQ(lines[0], "[palisor-infer] padded");
}

}  // namespace
}  // namespace palisor::sidecar

// The turn queue, one row per behaviour: the order and the thread turns are given on, a cancel
// and a close while queued, a waiter after the close, a continuation that throws, a long line of
// waiters that drop the permit at once, the keyed form, the close at a runtime's stop, and the
// blocking acquire on and off the runtime's pools.
#include "core/turn_queue.hpp"

#include "capture_sink.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

using Permit = TurnQueue::Permit;
using clock::ManualClock;

struct Case {
  const char* name;
  std::function<void()> check;
};
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

// Waiters that note their letter when let in (keeping the permit until told) or refused.
struct Line {
  std::shared_ptr<TurnQueue> queue = TurnQueue::make();
  std::string admitted;
  std::string refused;
  std::vector<std::optional<Permit>> permits = std::vector<std::optional<Permit>>(26);

  TurnQueue::Ticket wait(char letter, std::size_t max_waiting = std::numeric_limits<std::size_t>::max()) {
    return queue->acquire(
        [this, letter](Permit permit) {
          admitted += letter;
          permits[letter - 'A'] = std::move(permit);
        },
        [this, letter](Refusal why) {
          refused += letter;
          refused += why == Refusal::Cancelled ? 'c' : why == Refusal::Closed ? 'x' : why == Refusal::Full ? 'f' : 'p';
        },
        max_waiting);
  }
  void release(char letter) { permits[letter - 'A'].reset(); }
};

void order() {
  Line line;
  line.wait('A');  // free: let in at once, here
  EXPECT_EQ(line.admitted, "A");
  line.wait('B');
  line.wait('C');
  EXPECT_EQ(line.queue->waiting(), 2u);
  EXPECT_FALSE(line.queue->try_acquire());
  bool watched = false;
  line.queue->when_released([&] { watched = true; });

  bool dropped_at_once = false;
  line.queue->acquire([&](Permit) { dropped_at_once = true; });  // D
  line.release('A');
  EXPECT_TRUE(watched);
  EXPECT_EQ(line.admitted, "AB");
  line.release('B');
  EXPECT_EQ(line.admitted, "ABC");
  EXPECT_FALSE(line.queue->try_acquire());  // C holds it, with D still queued
  line.release('C');  // D is let in on this thread and drops it at once
  EXPECT_TRUE(dropped_at_once);
  EXPECT_FALSE(line.queue->held());
  auto taken = line.queue->try_acquire();
  EXPECT_TRUE(taken.has_value());
  bool at_once = false;
  taken.reset();
  line.queue->when_released([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

void order_on_the_releasing_thread() {
  Line line;
  line.wait('A');
  std::promise<std::thread::id> admitted_on;
  line.queue->acquire([&](Permit) { admitted_on.set_value(std::this_thread::get_id()); });
  std::thread::id releasing;
  std::thread releaser([&] {
    releasing = std::this_thread::get_id();
    line.release('A');
  });
  releaser.join();
  EXPECT_EQ(admitted_on.get_future().get(), releasing);
}

void cancel_while_queued() {
  Line line;
  line.wait('A');
  line.wait('B');
  const auto c = line.wait('C');
  line.wait('D');
  EXPECT_TRUE(c.cancel());
  EXPECT_FALSE(c.cancel());
  EXPECT_EQ(line.refused, "Cc");
  EXPECT_EQ(line.queue->cancel_waiting(), 2u);  // B and D: what is queued now
  EXPECT_EQ(line.refused, "CcBcDc");
  line.wait('E');  // a later waiter is queued as before
  line.release('A');
  EXPECT_EQ(line.admitted, "AE");
}

void close_while_queued() {
  Line line;
  line.wait('A');
  line.wait('B');
  line.wait('C');
  line.queue->close();
  EXPECT_EQ(line.refused, "BxCx");
  EXPECT_TRUE(line.queue->held());  // the holder's permit stays valid
  line.release('A');
  EXPECT_FALSE(line.queue->held());
  EXPECT_EQ(line.admitted, "A");
}

void bounded_line() {
  Line line;
  line.wait('A', 0);  // free: let in whatever the bound
  line.wait('B', 2);
  line.wait('C', 2);
  line.wait('D', 2);  // two wait already: refused at once, on this thread
  EXPECT_EQ(line.refused, "Df");
  line.wait('E');  // a waiter without a bound still queues
  EXPECT_EQ(line.queue->waiting(), 3u);
  line.release('A');
  line.release('B');
  line.wait('F', 2);  // two went in: the line has room again
  EXPECT_EQ(line.refused, "Df");
  line.release('C');
  line.release('E');
  EXPECT_EQ(line.admitted, "ABCEF");
}

void waiter_after_close() {
  Line line;
  line.queue->close();
  const auto ticket = line.wait('A');  // refused at once, on this thread
  EXPECT_EQ(line.refused, "Ax");
  EXPECT_FALSE(ticket.cancel());
  EXPECT_FALSE(line.queue->try_acquire());
  ManualClock clock;
  Runtime runtime(clock, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const auto blocking = line.queue->acquire_blocking(runtime);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error(), Refusal::Closed);
}

void throwing_continuation() {
  testing::ScopedCapture capture;
  Line line;
  line.queue->acquire([](Permit) { throw std::runtime_error("at once"); });  // free: let in and throws
  EXPECT_FALSE(line.queue->held());
  line.wait('A');
  line.queue->acquire([](Permit) { throw std::runtime_error("in turn"); });
  line.queue->when_released([] { throw std::runtime_error("watcher"); });
  line.wait('B');
  line.release('A');
  EXPECT_EQ(line.admitted, "AB");  // the permit went on past the throw
  const auto errors = capture.sink().messages(logging::Level::Error, kTurnQueueLogTarget);
  EXPECT_EQ(errors, (std::vector<std::string>{"a turn's continuation failed: at once",
                                              "a turn's release watcher failed: watcher",
                                              "a turn's continuation failed: in turn"}));
}

void many_waiters_flat_stack() {
  constexpr int kWaiters = 10'000;
  Line line;
  line.wait('A');
  std::vector<std::uintptr_t> depths;
  depths.reserve(kWaiters);
  std::vector<int> order;
  order.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    line.queue->acquire([&, i](Permit) {
      const char here = 0;
      depths.push_back(reinterpret_cast<std::uintptr_t>(&here));
      order.push_back(i);
    });
  }
  line.release('A');
  ASSERT_EQ(order.size(), std::size_t{kWaiters});
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const auto [lowest, highest] = std::minmax_element(depths.begin(), depths.end());
  EXPECT_LT(*highest - *lowest, 1024u) << "each hand-on went one frame deeper";
  EXPECT_FALSE(line.queue->held());
}

void keyed_queues() {
  ManualClock clock;
  Runtime runtime(clock, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  KeyedTurnQueues queues;
  std::string admitted;
  std::map<char, Permit> held;
  const auto take = [&](const std::string& key, char letter) {
    queues.acquire(runtime, key, [&, letter](Permit permit) {
      admitted += letter;
      held[letter] = std::move(permit);
    });
  };
  take("one", 'A');
  take("two", 'B');  // another key: not behind A
  take("one", 'C');
  EXPECT_EQ(admitted, "AB");
  EXPECT_EQ(queues.waiting("one"), 1u);
  EXPECT_EQ(queues.size(), 2u);
  held['A'].release();  // "one" goes on to C
  EXPECT_EQ(admitted, "ABC");
  held['B'].release();
  held['C'].release();
  EXPECT_EQ(queues.size(), 0u);  // both idle: dropped
  take("one", 'D');
  EXPECT_EQ(admitted, "ABCD");
  EXPECT_EQ(queues.size(), 1u);
  runtime.shutdown();
}

// A runtime's stop closes, on the stopping thread, every queue that joined it: their waiters are
// refused (Closed) while a held permit stays valid, and a queue that joins after the stop, or a
// key's queue made after it, refuses its first waiter at once. A queue that did not join, or is
// gone, is left alone.
void closed_at_the_runtime_stop() {
  ManualClock clock;
  Runtime runtime(clock, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  Line first;
  Line second;
  Line outside;
  first.queue->close_at_stop(runtime);
  first.queue->close_at_stop(runtime);  // once is enough
  second.queue->close_at_stop(runtime);
  TurnQueue::make()->close_at_stop(runtime);  // gone before the stop
  for (Line* line : {&first, &second, &outside}) {
    line->wait(line == &first ? 'A' : line == &second ? 'C' : 'E');
    line->wait(line == &first ? 'B' : line == &second ? 'D' : 'F');
  }
  runtime.request_stop();
  EXPECT_EQ(first.refused, "Bx");
  EXPECT_EQ(second.refused, "Dx");
  EXPECT_EQ(outside.refused, "");
  EXPECT_TRUE(first.permits['A' - 'A']) << "the holder keeps its permit";
  first.release('A');
  first.wait('G');
  EXPECT_EQ(first.admitted, "A");
  EXPECT_EQ(first.refused, "BxGx");
  outside.release('E');
  EXPECT_EQ(outside.admitted, "EF");

  Line late;
  late.queue->close_at_stop(runtime);
  late.wait('H');
  EXPECT_EQ(late.admitted, "");
  EXPECT_EQ(late.refused, "Hx");
  KeyedTurnQueues keyed;
  std::string keyed_answer;
  keyed.acquire(
      runtime, "late", [&](Permit) { keyed_answer = "admitted"; }, [&](Refusal why) {
        keyed_answer = why == Refusal::Closed ? "closed" : "refused";
      });
  EXPECT_EQ(keyed_answer, "closed");
  EXPECT_EQ(keyed.size(), 0u) << "a closed key's queue is not kept";
  runtime.shutdown();
}

void blocking_acquire_on_a_pool_thread() {
  testing::ScopedCapture capture;
  ManualClock clock;
  Runtime runtime(clock, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const auto queue = TurnQueue::make();
  for (const Pool pool : {Pool::Worker, Pool::Blocking}) {
    std::promise<std::optional<Refusal>> answer;
    auto job = [&] {
      auto taken = queue->acquire_blocking(runtime);
      answer.set_value(taken ? std::nullopt : std::optional(taken.error()));
    };
    ASSERT_TRUE(pool == Pool::Worker ? runtime.spawn(job) : runtime.spawn_blocking(job));
    EXPECT_EQ(answer.get_future().get(), Refusal::PoolThread);
  }
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kTurnQueueLogTarget),
            (std::vector<std::string>(2, std::string(kPoolThreadTurnWaitText))));
  // Off the pools the same call waits its turn.
  auto held = queue->try_acquire();
  ASSERT_TRUE(held);
  std::promise<bool> got;
  std::thread outside([&] { got.set_value(queue->acquire_blocking(runtime).has_value()); });
  while (queue->waiting() == 0) std::this_thread::yield();
  held.reset();
  EXPECT_TRUE(got.get_future().get());
  outside.join();
  runtime.shutdown();
}

class TurnQueueTest : public ::testing::TestWithParam<Case> {};

TEST_P(TurnQueueTest, Behaves) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnQueueTest,
    ::testing::Values(Case{"Order", order}, Case{"OnTheReleasingThread", order_on_the_releasing_thread},
                      Case{"CancelWhileQueued", cancel_while_queued}, Case{"CloseWhileQueued", close_while_queued},
                      Case{"BoundedLine", bounded_line}, Case{"WaiterAfterClose", waiter_after_close},
                      Case{"ThrowingContinuation", throwing_continuation},
                      Case{"TenThousandWaitersFlatStack", many_waiters_flat_stack},
                      Case{"Keyed", keyed_queues}, Case{"ClosedAtTheRuntimeStop", closed_at_the_runtime_stop},
                      Case{"BlockingAcquireRefusedOnAPoolThread", blocking_acquire_on_a_pool_thread}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palisor

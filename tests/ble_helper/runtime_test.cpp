// The task toolkit on a real multi-threaded Asio runtime.
#include "runtime/channel.hpp"
#include "runtime/latest_value.hpp"
#include "runtime/notifier.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include "platform/clock/manual_clock.hpp"

#include "asio_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace palisor::ble_helper::rt {
namespace {

// Owns the multi-threaded runtime the coroutines run on, while the test body stays on its own
// thread and blocks in run() for results.
class Runtime : public ::testing::Test {
 protected:
  // Runs a coroutine on the runtime and waits for its value.
  template <class T>
  T run(asio::awaitable<T> body) {
    // The handler may refer to this local promise because get() blocks until the handler has
    // filled it. An exception from the coroutine is rethrown here, in the test's thread. The
    // handler takes a T, so a body must return a value; a void coroutine does not fit.
    std::promise<T> done;
    asio::co_spawn(runtime_.io(), std::move(body), [&done](std::exception_ptr e, T value) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(value));
    });
    return done.get_future().get();
  }
  asio::any_io_executor executor() { return runtime_.io().get_executor(); }

  testing::AsioRuntime runtime_;
};

TEST_F(Runtime, ABoundedChannelMakesTheSenderWaitAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  // The lambda captures nothing and takes all it needs as parameters: the lambda object dies at
  // the end of this statement, while parameters live on in the coroutine's frame. Moving tx in
  // also makes the task the sole sender, so its end closes the channel.
  auto producer = spawn_task(executor(), [](Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      const bool ok = co_await tx.async_send(i, asio::use_awaitable);
      if (ok) ++sent;
    }
  }(std::move(tx), sent));
  // Two fit; the third waits until something is taken.
  while (sent.load() < 2) std::this_thread::yield();
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(sent.load(), 2);  // nothing is taken, so the third cannot have gone in
  // Draining frees slots, which lets the waiting sender go on. The loop ends only because the
  // producer finishes and drops its sender; a sender kept in the test would leave it waiting.
  std::vector<int> got = run([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (;;) {
      std::optional<int> v = co_await rx.async_receive(asio::use_awaitable);
      if (!v) break;  // every sender gone and the queue empty
      values.push_back(*v);
    }
    co_return values;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // A void task that ends normally reports std::monostate, the first alternative of the outcome.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(run(producer.async_join(asio::use_awaitable))));
}

TEST_F(Runtime, SendsFailOnceTheReceiverIsGoneAndWaitingSendersAreReleased) {
  auto [tx, rx] = bounded_channel<int>(1);
  // Fills the single slot, so that the next send is refused and the task's send has to wait.
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));  // full
  // The task gets a copy of the sender, since the test still needs its own for the last try_send.
  auto blocked = spawn_task(executor(), [](Sender<int> tx) -> asio::awaitable<bool> {
    const bool ok = co_await tx.async_send(3, asio::use_awaitable);
    co_return ok;
  }(tx));
  rx.reset();  // whether the send already waits or not, it fails
  const auto outcome = run(blocked.async_join(asio::use_awaitable));
  // The task itself ended normally: alternative 0 holds its return value, and that value says the
  // send failed.
  EXPECT_EQ(std::get<0>(outcome), false);
  EXPECT_FALSE(tx.try_send(4));

  auto [utx, urx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(utx.try_send(i));
  EXPECT_EQ(urx.queued(), 1000u);
}

TEST_F(Runtime, TaskOutcomesAreNormalCancelledOrPanicked) {
  auto [tx, rx] = unbounded_channel<int>();
  // tx stays alive in the test and sends nothing, so the receive can end neither with a value nor
  // with a closed channel. Only the abort can finish this task.
  auto waiting = spawn_task(executor(), [](Receiver<int> rx) -> asio::awaitable<int> {
    std::optional<int> v = co_await rx.async_receive(asio::use_awaitable);
    co_return v.value_or(-1);
  }(std::move(rx)));
  waiting.abort();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(run(waiting.async_join(asio::use_awaitable))));

  auto panicking = spawn_task(executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the throw would
    // happen in the plain call, before spawn_task had a task to report it.
    co_return 0;
  }());
  const auto outcome = run(panicking.async_join(asio::use_awaitable));
  ASSERT_TRUE(std::holds_alternative<Panicked>(outcome));
  EXPECT_EQ(failure_text(std::get<Panicked>(outcome)), "task panicked: boom");
  EXPECT_EQ(failure_text(Cancelled{}), "task was cancelled");

  auto normal = spawn_task(executor(), []() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(std::get<0>(run(normal.async_join(asio::use_awaitable))), 7);
}

TEST_F(Runtime, SelectLooksFromTheDrawnStartAndWaitsWhenNothingIsReady) {
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  atx.try_send(1);
  btx.try_send(2);
  std::vector<Readiness*> both{&arx, &brx};
  // Both channels hold an item, so the drawn start alone decides: start 0 gives index 0, start 1
  // gives index 1. Selecting only reports readiness and takes nothing, which is why the items are
  // still there for the next calls.
  EXPECT_EQ(run(select_ready(both, [](std::size_t) { return 0; })), 0u);
  EXPECT_EQ(run(select_ready(both, [](std::size_t) { return 1; })), 1u);
  arx.try_receive();
  // The first channel is now empty, so the search from 0 moves on to index 1.
  EXPECT_EQ(run(select_ready(both, [](std::size_t) { return 0; })), 1u);
  brx.try_receive();
  // Nothing ready: the select wakes when a task ends.
  Notifier release;
  auto task = spawn_task(executor(), [](Notifier n) -> asio::awaitable<void> {
    co_await n.async_wait(asio::use_awaitable);
  }(release));
  std::vector<Readiness*> sources{&arx, &brx, &task};
  // The notification may come before or after the select starts waiting. Either way index 2 is the
  // answer, as the channels stay empty and a finished task counts as ready.
  std::thread later([&] { release.notify_one(); });
  EXPECT_EQ(run(select_ready(sources, random_start())), 2u);
  later.join();
}

TEST_F(Runtime, NotifierKeepsOnePermitAndLatestValueReplaces) {
  Notifier n;
  // Nobody is waiting yet, so the notification has to be stored for the wait below to return.
  n.notify_one();
  n.notify_one();
  run([](Notifier n) -> asio::awaitable<int> {
    co_await n.async_wait(asio::use_awaitable);  // the permit, at once
    co_return 0;
  }(n));

  auto [setter, taker] = LatestValue<int>::make();
  setter.set(1);
  setter.set(2);
  EXPECT_EQ(run(taker.take()), std::optional<int>(2));
  // The 2 was already taken, so with the setter gone the next take has nothing to wait for and
  // gives no value.
  setter.reset();
  EXPECT_EQ(run(taker.take()), std::nullopt);
}

TEST_F(Runtime, SleepRunsOnTheProjectClockAndCanBeAborted) {
  clock::ManualClock clock;
  auto sleeper = spawn_task(executor(), [](clock::Clock& c) -> asio::awaitable<int> {
    co_await sleep_for(c, std::chrono::seconds(600));
    co_return 1;
  }(clock));
  // Makes sure the sleep is registered before the clock moves; otherwise the 600 seconds would
  // start after the advance and the join would hang.
  clock.wait_for_timers(1);
  EXPECT_FALSE(sleeper.finished());
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(std::get<0>(run(sleeper.async_join(asio::use_awaitable))), 1);

  auto aborted = spawn_task(executor(), [](clock::Clock& c) -> asio::awaitable<int> {
    co_await sleep_for(c, std::chrono::hours(24));
    co_return 1;
  }(clock));
  // The clock is not moved again, so the 24 hours cannot pass and only the abort ends the sleep.
  aborted.abort();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(run(aborted.async_join(asio::use_awaitable))));
}

}  // namespace
}  // namespace palisor::ble_helper::rt

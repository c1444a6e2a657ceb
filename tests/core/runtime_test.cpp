// The task runtime: both pools, panics at the task boundary, clock-driven timers and schedules,
// and shutdown. Time is a ManualClock: nothing here waits on real time.
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "capture_sink.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace palisor {
namespace {

using namespace std::chrono_literals;
using clock::ManualClock;

// A count of events that a test waits for.
class Signal {
 public:
  void release() {
    std::lock_guard lock(mutex_);  // notify under the lock: the waiter may destroy this at once
    ++count_;
    changed_.notify_all();
  }
  // Waits until a release is available and takes it.
  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_hook_ = take_panic_hook(); }
  void TearDown() override {
    runtime.shutdown();
    set_panic_hook(saved_hook_);
  }

  ManualClock clock;
  Runtime runtime{clock, RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

 private:
  PanicHook saved_hook_;
};

TEST_F(RuntimeTest, SpawnAndSpawnBlockingRunOnTheirPools) {
  std::promise<std::thread::id> worker, blocking;
  ASSERT_TRUE(runtime.spawn([&] { worker.set_value(std::this_thread::get_id()); }));
  ASSERT_TRUE(runtime.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); }));
  const auto w = worker.get_future().get();
  const auto b = blocking.get_future().get();
  EXPECT_NE(w, std::this_thread::get_id());
  EXPECT_NE(b, std::this_thread::get_id());
  EXPECT_NE(w, b);
}

// A thread knows the pool of this runtime it belongs to; another runtime's threads and the test's
// own are on neither.
TEST_F(RuntimeTest, AThreadKnowsWhichPoolOfWhichRuntimeItIs) {
  Runtime other(clock, RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  struct Seen {
    bool worker = false;
    bool blocking = false;
  };
  const auto seen_from = [&](Runtime& on, Pool pool) {
    std::promise<Seen> seen;
    auto job = [&] { seen.set_value(Seen{runtime.on_pool(Pool::Worker), runtime.on_pool(Pool::Blocking)}); };
    EXPECT_TRUE(pool == Pool::Worker ? on.spawn(job) : on.spawn_blocking(job));
    return seen.get_future().get();
  };
  struct Row {
    const char* name;
    Runtime* on;
    Pool pool;
    bool worker;
    bool blocking;
  };
  const Row rows[] = {
      {"this runtime's worker", &runtime, Pool::Worker, true, false},
      {"this runtime's blocking thread", &runtime, Pool::Blocking, false, true},
      {"another runtime's worker", &other, Pool::Worker, false, false},
      {"another runtime's blocking thread", &other, Pool::Blocking, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Seen seen = seen_from(*row.on, row.pool);
    EXPECT_EQ(seen.worker, row.worker);
    EXPECT_EQ(seen.blocking, row.blocking);
  }
  EXPECT_FALSE(runtime.on_pool(Pool::Worker));
  EXPECT_FALSE(runtime.on_pool(Pool::Blocking));
  other.shutdown();
}

TEST_F(RuntimeTest, APanickingTaskIsReportedOnceAndTheRuntimeGoesOn) {
  testing::ScopedCapture capture;
  std::atomic<int> previous_calls{0};
  std::atomic<int> events{0};
  set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
  install_panic_hook([&](std::string_view, const Json&) { ++events; });

  runtime.spawn([] { panic("worker fault"); });
  runtime.spawn_blocking([] { throw std::runtime_error("blocking fault"); });
  // Tasks of one pool run in order only with one thread; wait on a later task of each pool instead.
  std::promise<void> w, b;
  runtime.spawn([&] { w.set_value(); });
  runtime.spawn_blocking([&] { b.set_value(); });
  w.get_future().get();
  b.get_future().get();
  runtime.shutdown();  // every queued job has finished

  const auto messages = capture.sink().messages(logging::Level::Error, "palisor_lib");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(events.load(), 2);
  EXPECT_EQ(previous_calls.load(), 2);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[panic] worker fault at "); }));
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "[panic] blocking fault at <unknown>") != messages.end());
}

TEST_F(RuntimeTest, CallAfterRunsWhenTheClockReachesTheDelay) {
  Signal ran;
  runtime.call_after(3s, [&] { ran.release(); }, Pool::Blocking);
  clock.advance(3s - 1ns);
  EXPECT_EQ(clock.pending_timers(), 1u);  // not due: nothing was handed to a pool
  clock.advance(1ns);
  ran.acquire();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(RuntimeTest, CancelledCallAfterNeverRuns) {
  std::atomic<bool> ran{false};
  auto handle = runtime.call_after(600s, [&] { ran = true; });
  EXPECT_TRUE(handle.cancel());
  clock.advance(601s);
  runtime.shutdown();
  EXPECT_FALSE(ran.load());
}

TEST_F(RuntimeTest, ScheduleWaitsTheGapAfterEachRunHasEnded) {
  Signal started;
  Signal release;
  std::atomic<int> beats{0};
  auto periodic = runtime.every_after_end(60s, 1800s, [&] {
    ++beats;
    started.release();
    if (beats.load() == 2) release.acquire();  // the second beat takes long
  }, Pool::Blocking);

  clock.advance(59s);
  EXPECT_EQ(beats.load(), 0);
  clock.advance(1s);
  started.acquire();
  clock.wait_for_timers(1);  // the next beat is armed once the first has ended
  clock.advance(1799s);
  EXPECT_EQ(beats.load(), 1);
  clock.advance(1s);
  started.acquire();
  EXPECT_EQ(beats.load(), 2);

  clock.advance(3600s);  // the second beat is still running: no timer to fire
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(beats.load(), 2);
  release.release();
  clock.wait_for_timers(1);
  clock.advance(1800s);
  started.acquire();
  EXPECT_EQ(beats.load(), 3);

  periodic.cancel();
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.advance(86400s);
  runtime.shutdown();
  EXPECT_EQ(beats.load(), 3);
}

TEST_F(RuntimeTest, APanickingBeatKeepsTheSchedule) {
  set_panic_hook([](const PanicInfo&) {});
  Signal started;
  std::atomic<int> beats{0};
  runtime.every_after_end(1s, 1s, [&] {  // the handle is dropped: the schedule goes on
    ++beats;
    started.release();
    throw std::runtime_error("beat failed");
  });
  for (int i = 1; i <= 3; ++i) {
    clock.wait_for_timers(1);
    clock.advance(1s);
    started.acquire();
  }
  EXPECT_EQ(beats.load(), 3);
}

TEST_F(RuntimeTest, ShutdownFinishesQueuedWorkAndRefusesNewWork) {
  std::atomic<int> done{0};
  Signal gate;
  runtime.spawn_blocking([&] {
    gate.acquire();
    ++done;
  });
  runtime.spawn_blocking([&] { ++done; });
  runtime.call_after(10s, [&] { done += 100; });
  auto periodic = runtime.every_after_end(10s, 10s, [&] { done += 1000; });
  EXPECT_EQ(clock.pending_timers(), 2u);

  std::thread stopper([&] { runtime.shutdown(); });
  while (!runtime.stopping()) std::this_thread::yield();
  EXPECT_FALSE(runtime.spawn([&] { done += 10000; }));
  gate.release();
  stopper.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(periodic.cancelled());
  clock.advance(20s);
  EXPECT_EQ(done.load(), 2);
}

TEST_F(RuntimeTest, TheStopReachesItsCallbacksAndKeepsTakingWork) {
  std::atomic<int> woken{0};
  std::stop_callback early(runtime.stop_token(), [&] { ++woken; });
  EXPECT_FALSE(runtime.stop_requested());
  runtime.request_stop();
  runtime.request_stop();
  EXPECT_TRUE(runtime.stop_requested());
  EXPECT_EQ(woken.load(), 1);
  // A callback made after the stop runs at once; work is still taken until shutdown.
  std::stop_callback late(runtime.stop_token(), [&] { ++woken; });
  EXPECT_EQ(woken.load(), 2);
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn([&] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_FALSE(runtime.stopping());
}

TEST_F(RuntimeTest, ABoundedShutdownNamesTheJobsThatOutlastItsLimit) {
  Signal started, gate;
  ASSERT_TRUE(runtime.spawn_blocking(
      [&] {
        started.release();
        gate.acquire();
      },
      "command download_model of window main"));
  ASSERT_TRUE(runtime.spawn_blocking([&] {}, "a job that ends"));
  started.acquire();

  std::promise<std::vector<std::string>> answer;
  std::thread stopper([&] { answer.set_value(runtime.shutdown_within(5s)); });
  auto left = answer.get_future();
  while (clock.pending_timers() == 0) std::this_thread::yield();
  EXPECT_TRUE(runtime.stop_requested());
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout);  // the limit has not passed
  clock.advance(5s);
  EXPECT_EQ(left.get(), std::vector<std::string>{"command download_model of window main"});
  stopper.join();
  gate.release();
}

TEST_F(RuntimeTest, ABoundedShutdownThatSeesEverythingEndAnswersNothing) {
  std::atomic<int> done{0};
  runtime.spawn([&] { ++done; });
  runtime.spawn_blocking([&] { ++done; });
  EXPECT_TRUE(runtime.shutdown_within(5s).empty());
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
// A clock given in a share is lent out while it lives and never kept: a pending callback of the
// clock that holds the runtime makes no cycle. A clock given by reference is lent without a share.
TEST(RuntimeClockShare, IsLentWhileTheClockLivesAndNeverKept) {
  auto clock = std::make_shared<clock::ManualClock>();
  const std::weak_ptr<clock::ManualClock> clock_seen = clock;
  auto runtime = std::make_shared<Runtime>(std::shared_ptr<clock::Clock>(clock), RuntimeOptions{1, 1});
  (void)clock->call_after(std::chrono::hours(1), [runtime] {});
  {
    const std::shared_ptr<clock::Clock> lent = runtime->clock_share();
    ASSERT_EQ(lent.get(), clock.get());
    clock.reset();
    EXPECT_FALSE(clock_seen.expired()) << "held by the share lent out";
  }
  EXPECT_TRUE(clock_seen.expired()) << "the runtime, held by the clock's callback, kept no share";
  EXPECT_EQ(runtime->clock_share(), nullptr);

  clock::ManualClock by_reference;
  Runtime lent_by_reference(by_reference, RuntimeOptions{1, 1});
  const std::shared_ptr<clock::Clock> lent = lent_by_reference.clock_share();
  EXPECT_EQ(lent.get(), &by_reference);
  EXPECT_EQ(lent.use_count(), 0) << "owns nothing";
}

}  // namespace palisor

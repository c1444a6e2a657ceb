// Clock: every reading of the time, every sleep and every delayed callback of the program goes
// through this interface, so tests substitute ManualClock and run "after 600 s" at once.
// All operations may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace palisor::clock {

using WallTime = std::chrono::system_clock::time_point;      // UTC
using SteadyTime = std::chrono::steady_clock::time_point;    // monotonic, for time-outs
using Duration = std::chrono::steady_clock::duration;

// A pending delayed callback. Copies share one timer; an empty handle refers to none.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Answers true when the callback had not started and now never will.
  bool cancel() const;
  // Whether the callback is still waiting for its time (not started, not cancelled).
  bool pending() const;

  // The shared state between a handle and the clock that owns the timer.
  struct State {
    enum : int { kPending = 0, kStarted = 1, kCancelled = 2 };
    std::atomic<int> phase{kPending};
    // Answers true for exactly one caller: the one allowed to run the callback.
    bool claim() {
      int expected = kPending;
      return phase.compare_exchange_strong(expected, kStarted);
    }
  };
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time now, in UTC.
  virtual WallTime now_utc() const = 0;
  // The monotonic time now.
  virtual SteadyTime now_steady() const = 0;
  // Blocks the calling thread for `duration` of this clock's time.
  virtual void sleep_for(Duration duration) = 0;
  // Runs `fn` once after `delay` on a thread of the clock (keep it short: post real work elsewhere).
  // `fn` must not throw. The handle cancels it while it is still pending.
  virtual TimerHandle call_after(Duration delay, std::function<void()> fn) = 0;
};

// The real clocks; callbacks run on one timer thread owned by the clock.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;  // pending callbacks are dropped
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  WallTime now_utc() const override;
  SteadyTime now_steady() const override;
  void sleep_for(Duration duration) override;
  TimerHandle call_after(Duration delay, std::function<void()> fn) override;

 private:
  struct Timer {
    SteadyTime due;
    std::uint64_t order;  // ties fire in the order they were asked for
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;
  };
  void run_timers();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Timer> timers_;  // a heap ordered by (due, order); guarded by mutex_
  std::uint64_t next_order_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started on the first call_after
};

// The process's real clock.
Clock& system_clock();

}  // namespace palisor::clock

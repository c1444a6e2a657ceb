// ManualClock: a clock for tests whose time moves only when the test says so. advance() fires the
// callbacks that fall due, in time order, on the advancing thread, and wakes every sleeper whose
// time has come, so "after 86 400 s" takes no real time. Safe from any thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstddef>

namespace palisor::clock {

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time (default 2025-01-31T13:05:09Z) and an arbitrary steady time.
  explicit ManualClock(WallTime start = default_start());

  WallTime now_utc() const override;
  SteadyTime now_steady() const override;
  // Blocks until the clock has been advanced by `duration` (or advances it itself in auto mode).
  void sleep_for(Duration duration) override;
  TimerHandle call_after(Duration delay, std::function<void()> fn) override;

  // Moves time forward by `duration`, firing due callbacks (including those they schedule) in order.
  void advance(Duration duration);
  // Sets the wall clock alone (a jump of the system time); steady time and timers are unaffected.
  void set_utc(WallTime time);
  // When on, sleep_for advances the clock by its own duration instead of waiting for advance().
  void set_auto_advance(bool on);

  // How long, in real time, the two waits below wait for what they wait for: far past any step of
  // a working program, so only a fault reaches it. Then the process ends with a message on
  // standard error that says what never came, instead of hanging until the test runner's limit.
  static constexpr std::chrono::seconds kHandOverBound{60};
  // A shorter bound, for a test of the bound itself.
  void set_hand_over_bound(std::chrono::milliseconds bound);
  // Blocks until at least `count` threads are inside sleep_for (a test's hand-over point).
  void wait_for_sleepers(std::size_t count);
  // Blocks until at least `count` callbacks are pending (not fired, not cancelled).
  void wait_for_timers(std::size_t count);
  // The number of callbacks pending right now.
  std::size_t pending_timers() const;

  static WallTime default_start();

 private:
  struct Timer {
    SteadyTime due;
    std::uint64_t order;
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;
  };
  void advance_locked_to(std::unique_lock<std::mutex>& lock, SteadyTime target);
  std::size_t pending_locked() const;
  // Waits on changed_ until `reached` holds; past kHandOverBound, writes what never came and aborts.
  template <class Reached, class Describe>
  void wait_bounded(std::unique_lock<std::mutex>& lock, Reached reached, Describe describe);

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // time moved, a sleeper arrived, or a timer was added
  WallTime wall_;
  SteadyTime steady_;
  std::vector<Timer> timers_;  // unordered; the earliest due (then order) fires first
  std::uint64_t next_order_ = 0;
  std::size_t sleepers_ = 0;
  bool auto_advance_ = false;
  std::chrono::milliseconds hand_over_bound_ = kHandOverBound;
};

}  // namespace palisor::clock

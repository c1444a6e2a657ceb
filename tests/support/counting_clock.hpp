// A manual clock that counts the timers ever set, so a test knows when a wait was (re)started.
// Any thread.
#pragma once

#include "platform/clock/manual_clock.hpp"

#include <atomic>
#include <thread>

namespace palisor::testing {

class CountingClock final : public clock::Clock {
 public:
  clock::WallTime now_utc() const override { return manual.now_utc(); }
  clock::SteadyTime now_steady() const override { return manual.now_steady(); }
  void sleep_for(clock::Duration duration) override { manual.sleep_for(duration); }
  clock::TimerHandle call_after(clock::Duration delay, std::function<void()> fn) override {
    // Counted once it is set, so a test that waits for the count and then moves the clock on never
    // moves it before this timer's deadline was taken from it.
    auto timer = manual.call_after(delay, std::move(fn));
    ++set;
    return timer;
  }
  // Waits until `count` timers were set in all.
  void wait_for_set(int count) const {
    while (set.load() < count) std::this_thread::yield();
  }
  mutable clock::ManualClock manual;
  std::atomic<int> set{0};
};

}  // namespace palisor::testing

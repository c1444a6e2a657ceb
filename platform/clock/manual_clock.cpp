// ManualClock: time under the test's control.
#include "platform/clock/manual_clock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace palisor::clock {

WallTime ManualClock::default_start() {
  using namespace std::chrono;
  return sys_days{year{2025} / January / 31} + hours{13} + minutes{5} + seconds{9};
}

ManualClock::ManualClock(WallTime start) : wall_(start), steady_(SteadyTime{} + std::chrono::hours{1}) {}

WallTime ManualClock::now_utc() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  const SteadyTime wake_at = steady_ + std::max(duration, Duration::zero());
  // In auto mode the sleeping thread moves the time itself, so callbacks that fall due during the
  // sleep run on it.
  if (auto_advance_) {
    advance_locked_to(lock, std::max(wake_at, steady_));
    return;
  }
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return steady_ >= wake_at; });
  // The count drops once the woken thread holds the mutex again, not at the moment the time moves.
  --sleepers_;
}

TimerHandle ManualClock::call_after(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  {
    std::lock_guard lock(mutex_);
    // A zero or negative delay does not run fn here: the timer is due at the current time and
    // fires on the next advance, even one of zero.
    timers_.push_back(Timer{steady_ + std::max(delay, Duration::zero()), next_order_++, state, std::move(fn)});
  }
  changed_.notify_all();
  return TimerHandle(state);
}

void ManualClock::advance(Duration duration) {
  std::unique_lock lock(mutex_);
  advance_locked_to(lock, steady_ + std::max(duration, Duration::zero()));
}

// Enters and leaves with the lock held but releases it around each callback, so the earliest timer
// is searched afresh every round. Advancing by 10 s, a callback at 4 s that asks for 3 s more
// fires in the same call at 7 s; one that asks for 8 s is due at 12 s and stays.
void ManualClock::advance_locked_to(std::unique_lock<std::mutex>& lock, SteadyTime target) {
  for (;;) {
    // Drop cancelled timers; pick the earliest due one within the target.
    std::erase_if(timers_, [](const Timer& t) { return t.state->phase.load() == TimerHandle::State::kCancelled; });
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == timers_.end() || next->due > target) break;
    Timer timer = std::move(*next);
    timers_.erase(next);
    // Another advance may have moved the time past this timer while a callback ran unlocked;
    // steady time must not go back. The wall clock moves by the same step, which keeps any offset
    // made by set_utc.
    if (timer.due > steady_) {
      wall_ += timer.due - steady_;
      steady_ = timer.due;
    }
    changed_.notify_all();  // sleepers due by now wake in time order with the callbacks
    // cancel() takes no lock, so it can still win between the sweep above and this claim.
    if (!timer.state->claim()) continue;
    // Unlocked so that the callback can use this clock; its captured state is also released before
    // the mutex is taken again.
    lock.unlock();
    timer.fn();
    timer.fn = nullptr;
    lock.lock();
  }
  if (target > steady_) {
    wall_ += target - steady_;
    steady_ = target;
  }
  changed_.notify_all();
}

void ManualClock::set_utc(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

// Both callables run with the mutex held, so they must not call members that lock it: they use
// pending_locked(), not pending_timers().
template <class Reached, class Describe>
void ManualClock::wait_bounded(std::unique_lock<std::mutex>& lock, Reached reached, Describe describe) {
  if (changed_.wait_for(lock, hand_over_bound_, reached)) return;
  // A test waiting here would hang until the runner's limit and say nothing; the threads that
  // sleep on this clock still use it, so the process ends rather than unwinding past them.
  const std::string what = describe();
  std::fprintf(stderr, "ManualClock: %s within %lld ms of real time\n", what.c_str(),
               static_cast<long long>(hand_over_bound_.count()));
  std::fflush(stderr);
  std::abort();
}

void ManualClock::set_hand_over_bound(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  hand_over_bound_ = bound;
}

void ManualClock::wait_for_sleepers(std::size_t count) {
  std::unique_lock lock(mutex_);
  wait_bounded(lock, [&] { return sleepers_ >= count; }, [&] {
    return std::to_string(count) + " threads were awaited in sleep_for and only " + std::to_string(sleepers_) +
           " came";
  });
}

// Needs the mutex held. The phase is checked because a cancelled timer stays in the vector until
// the next advance sweeps it out.
std::size_t ManualClock::pending_locked() const {
  return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) {
    return t.state->phase.load() == TimerHandle::State::kPending;
  }));
}

void ManualClock::wait_for_timers(std::size_t count) {
  std::unique_lock lock(mutex_);
  wait_bounded(lock, [&] { return pending_locked() >= count; }, [&] {
    return std::to_string(count) + " pending callbacks were awaited and only " + std::to_string(pending_locked()) +
           " came";
  });
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return pending_locked();
}

}  // namespace palisor::clock

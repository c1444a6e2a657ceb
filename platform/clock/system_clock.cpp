// The real clock: system and steady clocks, thread sleeps, and one timer thread for callbacks.
#include "platform/clock/clock.hpp"

#include <algorithm>
#include <cstdio>

namespace palisor::clock {
namespace {

// Heap order: the earliest due (then the earliest asked) on top.
template <class T>
bool later(const T& a, const T& b) {
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

bool TimerHandle::cancel() const {
  if (!state_) return false;
  int expected = State::kPending;
  return state_->phase.compare_exchange_strong(expected, State::kCancelled);
}

bool TimerHandle::pending() const { return state_ && state_->phase.load() == State::kPending; }

SystemClock::SystemClock() = default;

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

WallTime SystemClock::now_utc() const { return std::chrono::system_clock::now(); }

SteadyTime SystemClock::now_steady() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(Duration duration) {
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

TimerHandle SystemClock::call_after(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      state->phase = TimerHandle::State::kCancelled;
      return TimerHandle(state);
    }
    timers_.push_back(Timer{now_steady() + std::max(delay, Duration::zero()), next_order_++, state, std::move(fn)});
    std::push_heap(timers_.begin(), timers_.end(), later<Timer>);
    if (!thread_.joinable()) thread_ = std::thread([this] { run_timers(); });
    // The timer thread sleeps until the earliest timer; only a new earliest one changes that.
    earliest = timers_.front().state == state;
  }
  if (earliest) wake_.notify_all();
  return TimerHandle(state);
}

void SystemClock::run_timers() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const SteadyTime due = timers_.front().due;
    if (now_steady() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(timers_.begin(), timers_.end(), later<Timer>);
    Timer timer = std::move(timers_.back());
    timers_.pop_back();
    if (!timer.state->claim()) continue;  // cancelled meanwhile
    lock.unlock();
    try {
      timer.fn();
    } catch (...) {
      std::fputs("[palisor] a timer callback threw; callbacks must catch their own faults\n", stderr);
    }
    timer.fn = nullptr;  // release captured state before taking the lock again
    lock.lock();
  }
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace palisor::clock

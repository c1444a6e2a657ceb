#include "voice/response_fence.hpp"

#include "child_io/child_thread.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace palisor::voice {

namespace {

// How long a lane thread that ran an exchange waits for the next one before it ends: a burst of
// requests reuses one thread, and an idle program keeps none for longer than this (a thread's
// lifetime, so real time, not the program's clock).
constexpr std::chrono::milliseconds kLaneLinger{100};

}  // namespace

struct ResponseFence::Core : std::enable_shared_from_this<Core> {
  struct Waiter {
    Exchange exchange;
    Refused refused;
    clock::TimerHandle timer;  // its deadline, while it waits
  };

  mutable std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> line;  // in the order the callers asked
  std::optional<ReplyLines::Receiver> receiver;  // reached only through a Hold
  std::condition_variable lane_wakes;
  std::size_t idle_lanes = 0;          // lane threads waiting for a next exchange
  std::function<void()> next_turn;     // the exchange handed to one of them

  // Lets `next` in, the fence held for it and the lock not taken. A caller whose exchange no
  // thread could take is refused and the one after it let in, the fence held throughout: a loop,
  // so the hand-on never stacks up.
  void let_in(std::shared_ptr<Waiter> next) {
    while (next) {
      if (start_turn(*next)) return;  // the fence is that exchange's now
      logging::warn("palisor_lib::audio_sidecar",
                    "[audio_sidecar] no thread could be made for an exchange with palisor-audio");
      refuse(next->refused, FenceRefusal::NoThread);
      std::lock_guard lock(mutex);
      next.reset();
      if (line.empty()) {
        held = false;
      } else {
        next = std::move(line.front());
        line.pop_front();
      }
    }
  }

  // Runs the caller's exchange on the lane: on a lane thread waiting for work, else on a new one.
  // The exchange takes its hold as it begins; false when no thread could be made.
  bool start_turn(Waiter& waiter) {
    waiter.timer.cancel();
    std::function<void()> turn = [core = shared_from_this(), exchange = std::move(waiter.exchange)] {
      exchange(Hold(core));
    };
    {
      std::lock_guard lock(mutex);
      if (idle_lanes > 0 && !next_turn) {
        --idle_lanes;
        next_turn = std::move(turn);
        lane_wakes.notify_one();
        return true;
      }
    }
    return child_io::start_child_thread(
        "voice exchange", [core = shared_from_this(), turn = std::move(turn)]() mutable { core->run_lane(std::move(turn)); });
  }

  // A lane thread: runs its exchange, then the ones handed to it while it waits, until none comes
  // within kLaneLinger.
  void run_lane(std::function<void()> turn) {
    for (;;) {
      turn();
      turn = nullptr;  // what the exchange held goes before the wait
      std::unique_lock lock(mutex);
      ++idle_lanes;
      if (!lane_wakes.wait_for(lock, kLaneLinger, [this] { return next_turn != nullptr; })) {
        --idle_lanes;
        return;
      }
      turn = std::move(next_turn);
      next_turn = nullptr;
    }
  }

  // The holder let go: the fence is free, or the first caller in line comes in.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (line.empty()) {
        held = false;
        return;
      }
      next = std::move(line.front());
      line.pop_front();
    }
    let_in(std::move(next));
  }

  // The deadline of `waiter` has come: it leaves the line unless it was let in meanwhile.
  void give_up(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex);
      auto at = std::find(line.begin(), line.end(), waiter);
      if (at == line.end()) return;
      line.erase(at);
    }
    refuse(waiter->refused, FenceRefusal::TimedOut);
  }

  static void refuse(const Refused& refused, FenceRefusal why) {
    try {
      refused(why);
    } catch (...) {
      report_panic(std::current_exception());
    }
  }
};

std::string fence_refusal_text(FenceRefusal refusal) {
  switch (refusal) {
    case FenceRefusal::TimedOut:
      return "Voice sidecar invocation timed out waiting for the response fence";
    case FenceRefusal::LineFull:
      return fmt::format("Voice sidecar busy: {} requests already wait for the response fence", kFenceWaitersBound);
    case FenceRefusal::NoThread:
      return "Voice sidecar exchange could not start: no thread could be made";
  }
  return {};
}

ResponseFence::Hold::Hold(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ResponseFence::Hold::Hold(Hold&& other) noexcept : core_(std::move(other.core_)) {}

ResponseFence::Hold::~Hold() {
  if (core_ != nullptr) core_->release();
}

std::optional<ReplyLines::Receiver>& ResponseFence::Hold::receiver() { return core_->receiver; }

ResponseFence::ResponseFence() : core_(std::make_shared<Core>()) {}

void ResponseFence::enter(Runtime& runtime, clock::SteadyTime deadline, Exchange exchange, Refused refused) {
  auto waiter = std::make_shared<Core::Waiter>(Core::Waiter{std::move(exchange), std::move(refused), {}});
  std::unique_lock lock(core_->mutex);
  if (!core_->held && core_->line.empty()) {
    core_->held = true;
    lock.unlock();
    core_->let_in(std::move(waiter));
    return;
  }
  const clock::Duration left = deadline - runtime.clock().now_steady();
  const bool late = left <= clock::Duration::zero();
  if (late || core_->line.size() >= kFenceWaitersBound) {
    lock.unlock();
    Core::refuse(waiter->refused, late ? FenceRefusal::TimedOut : FenceRefusal::LineFull);
    return;
  }
  core_->line.push_back(waiter);
  lock.unlock();
  clock::TimerHandle timer = runtime.call_after(
      left, [weak_core = std::weak_ptr<Core>(core_), weak_waiter = std::weak_ptr<Core::Waiter>(waiter)] {
        auto core = weak_core.lock();
        auto waiting = weak_waiter.lock();
        if (core && waiting) core->give_up(waiting);
      });
  lock.lock();
  if (std::find(core_->line.begin(), core_->line.end(), waiter) != core_->line.end()) {
    waiter->timer = std::move(timer);
    return;
  }
  lock.unlock();
  timer.cancel();  // let in (or given up) before its timer was kept
}

std::size_t ResponseFence::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->line.size();
}

}  // namespace palisor::voice

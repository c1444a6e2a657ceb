#include "voice/response_fence.hpp"

#include "child_io/child_thread.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace palisor::voice {

namespace {

// How long a lane thread that ran an exchange waits for the next one before it ends: a burst of
// requests reuses one thread, and an idle program keeps none for longer than this (a thread's
// lifetime, so real time, not the program's clock).
constexpr std::chrono::milliseconds kLaneLinger{100};

// A refusal of the fence's queue in the fence's terms: its line full, the program's stop, or the
// caller's deadline (its timer cancels its place).
FenceRefusal refusal_of(Refusal why) {
  switch (why) {
    case Refusal::Full: return FenceRefusal::LineFull;
    case Refusal::Closed: return FenceRefusal::Stopping;
    case Refusal::Cancelled:
    case Refusal::PoolThread: break;
  }
  return FenceRefusal::TimedOut;
}

}  // namespace

struct ResponseFence::Core : std::enable_shared_from_this<Core> {
  // A caller queued for the fence, shared by its place in the queue, its deadline's timer and the
  // enter that queued it.
  struct Caller {
    Exchange exchange;
    Refused refused;
    std::mutex mutex;
    bool settled = false;      // its turn came, or it was refused
    clock::TimerHandle timer;  // its deadline, while it waits
  };

  const std::shared_ptr<TurnQueue> turns = TurnQueue::make();
  std::optional<ReplyLines::Receiver> receiver;  // reached only through a Hold

  std::mutex lanes;
  std::condition_variable lane_wakes;
  std::size_t idle_lanes = 0;       // lane threads waiting for a next exchange
  std::function<void()> next_turn;  // the exchange handed to one of them

  // Runs the exchange on the lane with the fence held. A caller whose exchange no thread could
  // take is refused and the fence goes on to the next caller once the refusal has answered.
  void let_in(Exchange exchange, const Refused& refused, TurnQueue::Permit permit) {
    auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
    if (start_turn([core = shared_from_this(), exchange = std::move(exchange), held] {
          exchange(Hold(core, std::move(*held)));
        })) {
      return;
    }
    logging::warn("palisor_lib::audio_sidecar",
                  "[audio_sidecar] no thread could be made for an exchange with palisor-audio");
    refuse(refused, FenceRefusal::NoThread);
  }

  // Runs `turn` on a lane thread waiting for work, else on a new one; false when no thread could
  // be made.
  bool start_turn(std::function<void()> turn) {
    {
      std::lock_guard lock(lanes);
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
      std::unique_lock lock(lanes);
      ++idle_lanes;
      if (!lane_wakes.wait_for(lock, kLaneLinger, [this] { return next_turn != nullptr; })) {
        --idle_lanes;
        return;
      }
      turn = std::move(next_turn);
      next_turn = nullptr;
    }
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
    case FenceRefusal::Stopping:
      return std::string(kProgramEnded);
  }
  return {};
}

ResponseFence::Hold::Hold(std::shared_ptr<Core> core, TurnQueue::Permit permit)
    : core_(std::move(core)), permit_(std::move(permit)) {}

std::optional<ReplyLines::Receiver>& ResponseFence::Hold::receiver() { return core_->receiver; }

ResponseFence::ResponseFence() : core_(std::make_shared<Core>()) {}

void ResponseFence::enter(Runtime& runtime, clock::SteadyTime deadline, Exchange exchange, Refused refused) {
  // The program's stop closes the queue: a caller waiting then, or one that comes later, is told
  // the program is ending.
  core_->turns->close_at_stop(runtime);
  const clock::Duration left = deadline - runtime.clock().now_steady();
  if (left <= clock::Duration::zero()) {
    if (auto permit = core_->turns->try_acquire()) {
      return core_->let_in(std::move(exchange), refused, std::move(*permit));
    }
    return Core::refuse(refused, core_->turns->closed() ? FenceRefusal::Stopping : FenceRefusal::TimedOut);
  }
  auto caller = std::make_shared<Core::Caller>();
  caller->exchange = std::move(exchange);
  caller->refused = std::move(refused);
  // Past kFenceWaitersBound waiting, the queue refuses the caller at once (Full); otherwise it is
  // refused only when its deadline's timer cancels its ticket.
  const TurnQueue::Ticket ticket = core_->turns->acquire(
      [weak_core = std::weak_ptr<Core>(core_), caller](TurnQueue::Permit permit) {
        clock::TimerHandle timer;
        {
          std::lock_guard lock(caller->mutex);
          caller->settled = true;
          timer = std::move(caller->timer);
        }
        timer.cancel();
        if (auto core = weak_core.lock()) {
          core->let_in(std::move(caller->exchange), caller->refused, std::move(permit));
        }
      },
      [caller](Refusal why) {
        {
          std::lock_guard lock(caller->mutex);
          caller->settled = true;
        }
        Core::refuse(caller->refused, refusal_of(why));
      },
      kFenceWaitersBound);
  {
    std::lock_guard lock(caller->mutex);
    if (caller->settled) return;  // let in or refused at once, or on another thread already
  }
  clock::TimerHandle timer = runtime.call_after(left, [ticket] { ticket.cancel(); });
  {
    std::lock_guard lock(caller->mutex);
    if (!caller->settled) {
      caller->timer = std::move(timer);
      return;
    }
  }
  timer.cancel();  // let in before its timer was kept
}

std::size_t ResponseFence::waiting() const { return core_->turns->waiting(); }

}  // namespace palisor::voice

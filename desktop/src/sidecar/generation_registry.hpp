// The records behind one-generation-at-a-time: the generation registry (the generation
// registered last with its status, the cancels waiting for a generation that has not started and
// the ids of refused generations), the one-value outcome cell a waiting cancel watches, and the
// one generation permit. Plain data guarded by the locks of SidecarProcessState; OutcomeCell and
// GenerationLock carry their own locks and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::sidecar {

inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxPendingCancels = 64;
inline constexpr std::size_t kMaxFinishedIds = 64;

enum class GenerationStatus : std::uint8_t { Running = 0, CancelRequested = 1, Completed = 2, Ended = 3 };

// What became of a queued cancel: nothing yet, its generation registered cancelled, the entry
// evicted by a newer cancel, or its generation refused.
enum class CancelOutcome : std::uint8_t { Waiting = 0, Registered = 1, Evicted = 2, Refused = 3 };

// One value that its setter replaces and its watchers are told of.
class OutcomeCell {
 public:
  // Replaces the value; the first value other than Waiting goes to every watcher, on this thread
  // and after the cell's lock is let go (a setter may hold locks of its own: watchers stay short).
  void set(CancelOutcome value) {
    std::vector<std::function<void(CancelOutcome)>> watchers;
    {
      std::lock_guard lock(mutex_);
      value_ = value;
      if (value != CancelOutcome::Waiting) watchers = std::exchange(watchers_, {});
    }
    for (auto& watcher : watchers) watcher(value);
  }
  CancelOutcome get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Calls `watcher` once with the first value other than Waiting: at once when the cell holds
  // one, else from the set() that brings it.
  void when_settled(std::function<void(CancelOutcome)> watcher) {
    CancelOutcome now;
    {
      std::lock_guard lock(mutex_);
      now = value_;
      if (now == CancelOutcome::Waiting) {
        watchers_.push_back(std::move(watcher));
        return;
      }
    }
    watcher(now);
  }

 private:
  mutable std::mutex mutex_;
  CancelOutcome value_ = CancelOutcome::Waiting;
  std::vector<std::function<void(CancelOutcome)>> watchers_;
};

struct PendingCancel {
  std::string request_id;
  std::shared_ptr<OutcomeCell> outcome;
};

struct GenerationRegistry {
  // The generation registered last: none before the first one, then with or without an id.
  bool registered = false;
  std::optional<std::string> current;
  GenerationStatus status = GenerationStatus::Running;
  std::deque<PendingCancel> pending_cancels;  // oldest first, at most kMaxPendingCancels
  std::deque<std::string> finished_ids;       // refused ids, oldest first, no repeats
};

// The one generation permit: generations, token counts and whatever must not run beside a
// generation hold it. Besides taking it, a caller may ask to be told when it is given back, or to
// be handed it in its turn, so a wait for a generation's end needs no thread.
class GenerationLock {
 public:
  // The held permit; gives it back when destroyed. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class GenerationLock;
    explicit Permit(GenerationLock* owner) : owner_(owner) {}
    GenerationLock* owner_;
  };

  GenerationLock() = default;
  GenerationLock(const GenerationLock&) = delete;
  GenerationLock& operator=(const GenerationLock&) = delete;

  // Takes the permit only when it is free right now.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Permit(this);
  }
  // Calls `fn` once the permit is free: at once on this thread when it is free now, else on the
  // thread that gives it back, after the lock is let go (keep it short). Nothing is taken. A taker
  // queued by when_acquired may already hold the permit again by then.
  void when_free(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiters_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // Hands the permit to `taker` in its turn, holding no thread meanwhile: at once on this thread
  // when it is free now, else on the thread that gives it back, after the lock is let go (keep it
  // short: start the work elsewhere). Takers are served in the order they asked, each straight from
  // the one before, so no try in between takes the permit from them.
  void when_acquired(std::function<void(Permit)> taker) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        takers_.push_back(std::move(taker));
        return;
      }
      held_ = true;
    }
    taker(Permit(this));
  }
  // How many wait in the takers' queue.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return takers_.size();
  }

 private:
  void release() {
    std::vector<std::function<void()>> waiters;
    std::function<void(Permit)> next;
    {
      std::lock_guard lock(mutex_);
      waiters = std::exchange(waiters_, {});
      if (takers_.empty()) {
        held_ = false;
      } else {
        next = std::move(takers_.front());  // handed on: the permit stays held
        takers_.pop_front();
      }
    }
    for (auto& waiter : waiters) waiter();
    if (next) next(Permit(this));
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  std::vector<std::function<void()>> waiters_;
  std::deque<std::function<void(Permit)>> takers_;
};

}  // namespace palisor::sidecar

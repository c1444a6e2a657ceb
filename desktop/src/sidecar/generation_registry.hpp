// The records behind one-generation-at-a-time: the generation registry (the generation
// registered last with its status, the cancels waiting for a generation that has not started and
// the ids of refused generations), the one-value outcome cell a waiting cancel watches, and the
// signal a returned generation permit gives. Plain data guarded by the locks of
// SidecarProcessState; OutcomeCell and PermitSignal carry their own locks and are safe from any
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::sidecar {

inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxPendingCancels = 64;
inline constexpr std::size_t kMaxFinishedIds = 64;

enum class GenerationStatus : std::uint8_t { Running = 0, CancelRequested = 1, Completed = 2, Ended = 3 };

// What became of a queued cancel: nothing yet, its generation registered cancelled, the entry
// evicted by a newer cancel, or its generation refused.
enum class CancelOutcome : std::uint8_t { Waiting = 0, Registered = 1, Evicted = 2, Refused = 3 };

// One value that its setter replaces and its watchers wait on.
class OutcomeCell {
 public:
  void set(CancelOutcome value) {
    {
      std::lock_guard lock(mutex_);
      value_ = value;
    }
    changed_.notify_all();
  }
  CancelOutcome get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Waits, with no limit, until the value is no longer Waiting.
  CancelOutcome wait_settled() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_ != CancelOutcome::Waiting; });
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  CancelOutcome value_ = CancelOutcome::Waiting;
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

// Woken each time the generation permit is given back, so a wait for it can also watch a timer.
struct PermitSignal {
  std::mutex mutex;
  std::condition_variable returned;
};

}  // namespace palisor::sidecar

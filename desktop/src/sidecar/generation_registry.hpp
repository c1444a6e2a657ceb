// The records behind one-generation-at-a-time: the generation registry (the generation
// registered last with its status, the cancels waiting for a generation that has not started and
// the ids of refused generations) and the one-value outcome cell a waiting cancel watches. Plain
// data guarded by the locks of SidecarProcessState; OutcomeCell carries its own lock and is safe
// from any thread. The generation permit itself is a turn queue (core/turn_queue.hpp).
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

}  // namespace palisor::sidecar

// Something a select can wait on without taking anything from it: it says whether it is ready
// (a channel holds a value or is closed, a task has ended) and calls its watchers when that may
// have changed. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace palisor::ble_helper::rt {

class Readiness {
 public:
  virtual ~Readiness() = default;
  // Whether taking from this source now would not wait.
  virtual bool ready() const = 0;
  // Calls `wake` (on any thread, never under a lock of the source) after each change; answers
  // the watch's id for unwatch().
  virtual std::uint64_t watch(std::function<void()> wake) = 0;
  virtual void unwatch(std::uint64_t id) = 0;
};

// The watchers of one source. Guarded by the owner's lock; fire outside it with the copy that
// take() answers.
class WatchList {
 public:
  std::uint64_t add(std::function<void()> wake) {
    watchers_.emplace_back(++last_id_, std::move(wake));
    return last_id_;
  }
  void remove(std::uint64_t id) { std::erase_if(watchers_, [id](const auto& w) { return w.first == id; }); }
  std::vector<std::function<void()>> snapshot() const {
    std::vector<std::function<void()>> wakes;
    wakes.reserve(watchers_.size());
    for (const auto& w : watchers_) wakes.push_back(w.second);
    return wakes;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
  std::uint64_t last_id_ = 0;
};

inline void fire(const std::vector<std::function<void()>>& wakes) {
  for (const auto& wake : wakes) wake();
}

}  // namespace palisor::ble_helper::rt

// PermitLock: a lock with one permit that a holder keeps across steps of a longer job (one model
// download at a time; adapter files put in place under one holder). Waiters are admitted one at a
// time in the order they asked. A waiter either blocks its thread (acquire) or holds no thread at
// all (acquire_later: it is handed the permit by whoever releases it), and a waiter of the second
// kind can be refused while it is queued. Any thread; the permit goes back when its Permit is
// destroyed. The lock must outlive its permits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace palisor::models {

class PermitLock {
 public:
  // The held permit; returns it when destroyed (admitting the next waiter). Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class PermitLock;
    explicit Permit(PermitLock* owner) : owner_(owner) {}
    PermitLock* owner_;
  };

  PermitLock() = default;
  PermitLock(const PermitLock&) = delete;
  PermitLock& operator=(const PermitLock&) = delete;

  // Waits (blocking the calling thread) until it is this caller's turn and takes the permit.
  Permit acquire();
  // Takes the permit only when it is free and nobody waits for it right now.
  std::optional<Permit> try_acquire();
  // Queues a waiter that holds no thread. `admitted` gets the permit at its turn: at once on this
  // thread when the permit is free, else on the thread that releases it (keep it short: hand
  // long work elsewhere). `refused` runs instead when refuse_waiting() finds it still queued.
  // Neither runs under the lock's own mutex.
  void acquire_later(std::function<void(Permit)> admitted, std::function<void()> refused);
  // Refuses every waiter of acquire_later queued now; blocked acquire() callers stay queued.
  void refuse_waiting();
  // The waiters queued now (both kinds), for tests.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::function<void(Permit)> admitted;
    std::function<void()> refused;  // empty for a blocked acquire()
  };
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiting_;
};

inline PermitLock::Permit PermitLock::acquire() {
  struct Handover {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<Permit> permit;
  };
  auto handover = std::make_shared<Handover>();
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      return Permit(this);
    }
    waiting_.push_back(Waiter{[handover](Permit permit) {
                                std::lock_guard given(handover->mutex);
                                handover->permit.emplace(std::move(permit));
                                handover->given.notify_one();
                              },
                              nullptr});
  }
  std::unique_lock given(handover->mutex);
  handover->given.wait(given, [&] { return handover->permit.has_value(); });
  return std::move(*handover->permit);
}

inline std::optional<PermitLock::Permit> PermitLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

inline void PermitLock::acquire_later(std::function<void(Permit)> admitted, std::function<void()> refused) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiting_.push_back(Waiter{std::move(admitted), std::move(refused)});
      return;
    }
    held_ = true;
  }
  admitted(Permit(this));
}

inline void PermitLock::refuse_waiting() {
  std::vector<std::function<void()>> refused;
  {
    std::lock_guard lock(mutex_);
    for (auto waiter = waiting_.begin(); waiter != waiting_.end();) {
      if (waiter->refused) {
        refused.push_back(std::move(waiter->refused));
        waiter = waiting_.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }
  for (auto& refuse : refused) refuse();
}

inline std::size_t PermitLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

inline void PermitLock::release() {
  std::function<void(Permit)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiting_.front().admitted);
    waiting_.pop_front();
  }
  next(Permit(this));  // the permit passes on held
}

}  // namespace palisor::models

// The one start of the inference program at a time: the start in progress holds the permit, and
// later starts wait for it in the order they asked, holding no thread until the permit is handed
// to them. Any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::sidecar {

class StartLock {
 public:
  // The held permit; giving it back (or dropping it) hands it to the oldest waiter. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() { release(); }
    void release() {
      if (StartLock* owner = std::exchange(owner_, nullptr)) owner->hand_on();
    }

   private:
    friend class StartLock;
    explicit Permit(StartLock* owner) : owner_(owner) {}
    StartLock* owner_;
  };
  using Admitted = std::function<void(Permit)>;

  StartLock() = default;
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  // Takes the permit only when it is free now.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Permit(this);
  }
  // `admitted` gets the permit in its turn: at once on this thread when it is free, else on the
  // thread that gives the earlier one back (keep it short: hand the start to a pool).
  void when_admitted(Admitted admitted) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiting_.push_back(std::move(admitted));
        return;
      }
      held_ = true;
    }
    admitted(Permit(this));
  }

 private:
  void hand_on() {
    Admitted next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next(Permit(this));  // held throughout: nobody takes it in between
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Admitted> waiting_;  // oldest first
};

}  // namespace palisor::sidecar

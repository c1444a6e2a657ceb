// Poisonable<T>: a value behind a mutex that remembers whether a holder failed while holding it.
// Any thread may lock it. A guard destroyed while an exception unwinds through its holder marks the
// value poisoned; every later lock then answers PoisonError instead of the value.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace palisor {

// The error of a lock whose previous holder failed inside.
struct PoisonError {
  static constexpr std::string_view kText = "poisoned lock: another task failed inside";
  std::string_view text() const { return kText; }
};

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Exclusive access to the value; marks the value poisoned when destroyed during unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Blocks until the value is free; answers PoisonError when an earlier holder failed inside.
  std::expected<Guard, PoisonError> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::unexpected(PoisonError{});
    return Guard(this, std::move(lock));
  }

  // Answers the guard only when the value is free right now and not poisoned.
  std::expected<Guard, PoisonError> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::unexpected(PoisonError{});
    return Guard(this, std::move(lock));
  }

  // Whether a holder failed inside; the value stays unreachable through lock() afterwards.
  bool is_poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // set once, never cleared
};

}  // namespace palisor

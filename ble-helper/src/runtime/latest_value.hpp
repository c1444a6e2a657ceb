// A channel where the latest value wins: set() replaces a value that the receiver has not taken
// yet, and the receiver waits for the next value. Closed for the receiver once the setter has
// been released and no value is left; set() answers false once the receiver has been released.
// One setter, one receiver; any thread.
#pragma once

#include "runtime/notifier.hpp"
#include "runtime/readiness.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::ble_helper::rt {

template <class T>
class LatestValue {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool setter_gone = false;
    bool taker_gone = false;
    Notifier changed;
    WatchList watchers;
  };

 public:
  class Setter {
   public:
    explicit Setter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Setter(Setter&&) noexcept = default;
    Setter& operator=(Setter&&) noexcept = default;
    ~Setter() { reset(); }
    // Replaces any value not yet taken; false (and the value dropped) when the receiver is gone.
    bool set(T value) {
      std::vector<std::function<void()>> wakes;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->taker_gone) return false;
        state_->value = std::move(value);
        wakes = state_->watchers.snapshot();
      }
      state_->changed.notify_one();
      fire(wakes);
      return true;
    }
    void reset() {
      if (!state_) return;
      std::vector<std::function<void()>> wakes;
      {
        std::lock_guard lock(state_->mutex);
        state_->setter_gone = true;
        wakes = state_->watchers.snapshot();
      }
      state_->changed.notify_one();
      fire(wakes);
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Taker {
   public:
    explicit Taker(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Taker(Taker&&) noexcept = default;
    Taker& operator=(Taker&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Taker() { reset(); }
    void reset() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      std::optional<T> dropped;
      std::lock_guard lock(state->mutex);
      state->taker_gone = true;
      dropped = std::exchange(state->value, std::nullopt);
    }
    // Whether the setter is gone and no value is left.
    bool closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->setter_gone && !state_->value;
    }
    // Calls `wake` (outside the lock, on the setter's thread) after each set and when the setter
    // goes; answers the id for unwatch().
    std::uint64_t watch(std::function<void()> wake) {
      std::lock_guard lock(state_->mutex);
      return state_->watchers.add(std::move(wake));
    }
    void unwatch(std::uint64_t id) {
      std::lock_guard lock(state_->mutex);
      state_->watchers.remove(id);
    }
    // The value if one is set, without waiting.
    std::optional<T> try_take() {
      std::lock_guard lock(state_->mutex);
      return std::exchange(state_->value, std::nullopt);
    }
    // The latest value, waiting for one; nothing once the setter is gone and no value is left.
    asio::awaitable<std::optional<T>> take() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->value) co_return std::exchange(state_->value, std::nullopt);
          if (state_->setter_gone) co_return std::nullopt;
        }
        co_await state_->changed.async_wait(asio::use_awaitable);
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Setter, Taker> make() {
    auto state = std::make_shared<State>();
    return {Setter(state), Taker(state)};
  }
};

}  // namespace palisor::ble_helper::rt

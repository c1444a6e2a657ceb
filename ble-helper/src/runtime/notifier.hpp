// A wake-up signal between tasks: notify_one() wakes one waiting task, or, when none waits,
// leaves one permit that the next wait takes at once (so a notification is never lost, and
// several notifications before a wait count as one). Copies share one signal. Any thread.
#pragma once

#include "runtime/completion.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace palisor::ble_helper::rt {

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}

  void notify_one() const {
    std::unique_lock lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->permit = true;
      return;
    }
    auto done = std::move(state_->waiters.front().second);
    state_->waiters.pop_front();
    lock.unlock();
    done({});
  }

  // Completes when notified (at once when a permit is left).
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = deferred_completion<std::error_code>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->permit) {
            state->permit = false;
            lock.unlock();
            done({});
            return;
          }
          const std::uint64_t id = ++state->last_id;
          state->waiters.emplace_back(id, std::move(done));
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel(id);
            });
          }
        },
        token);
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    std::uint64_t last_id = 0;
    std::deque<std::pair<std::uint64_t, std::move_only_function<void(std::error_code)>>> waiters;

    void cancel(std::uint64_t id) {
      std::unique_lock lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first != id) continue;
        auto done = std::move(it->second);
        waiters.erase(it);
        lock.unlock();
        done(asio::error::operation_aborted);
        return;
      }
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace palisor::ble_helper::rt

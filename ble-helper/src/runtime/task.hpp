// Abortable tasks on the Asio runtime. spawn_task() starts a coroutine on its own strand and
// answers a handle: abort() cancels the operation the task waits on (and every later one, so the
// task unwinds), async_join() waits for its outcome: its value, Cancelled when it ended by an
// abort, or Panicked with the text of the exception that escaped it. Dropping the handle leaves
// the task running (detached). Handles may be used from any thread.
#pragma once

#include "runtime/completion.hpp"
#include "runtime/readiness.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace palisor::ble_helper::rt {

struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Panicked {
  std::string what;
  friend bool operator==(const Panicked&, const Panicked&) = default;
};

// What a task of value type T ended with (void tasks end with std::monostate).
template <class T>
using Outcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, Cancelled, Panicked>;

// The text of a task failure, for reports: "task was cancelled" or "task panicked: <what>".
inline std::string failure_text(const Cancelled&) { return "task was cancelled"; }
inline std::string failure_text(const Panicked& p) { return "task panicked: " + p.what; }

namespace detail {

template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  bool abort_requested = false;
  std::optional<Outcome<T>> outcome;
  std::vector<std::move_only_function<void(std::error_code, Outcome<T>)>> joiners;
  WatchList watchers;
  asio::cancellation_signal signal;  // emitted on the task's strand only

  Outcome<T> from_exception(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      if (abort_requested && e.code() == asio::error::operation_aborted) return Cancelled{};
      return Panicked{e.what()};
    } catch (const std::exception& e) {
      return Panicked{e.what()};
    } catch (...) {
      return Panicked{"unknown exception"};
    }
  }

  void finish(std::exception_ptr error, Value value) {
    std::unique_lock lock(mutex);
    outcome = error ? from_exception(error) : Outcome<T>(std::move(value));
    auto waiting = std::move(joiners);
    joiners.clear();
    auto wakes = watchers.snapshot();
    lock.unlock();  // the outcome is set once and never changed again
    fire(wakes);
    for (auto& join : waiting) join({}, *outcome);
  }
};

}  // namespace detail

template <class T>
class TaskHandle final : public Readiness {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskState<T>> state, asio::strand<asio::any_io_executor> strand)
      : state_(std::move(state)), strand_(std::move(strand)) {}

  // Asks the task to stop: the operation it waits on is cancelled.
  void abort() const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->outcome) return;
      state_->abort_requested = true;
    }
    asio::post(*strand_, [state = state_] { state->signal.emit(asio::cancellation_type::all); });
  }
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }
  // Waits for the task's end and answers its outcome.
  template <class Token>
  auto async_join(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code, Outcome<T>)>(
        [state = state_](auto handler) {
          auto done = deferred_completion<std::error_code, Outcome<T>>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->outcome) {
            Outcome<T> copy = *state->outcome;
            lock.unlock();
            done({}, std::move(copy));
            return;
          }
          state->joiners.push_back(std::move(done));
        },
        token);
  }

  bool ready() const override { return finished(); }
  std::uint64_t watch(std::function<void()> wake) override {
    std::lock_guard lock(state_->mutex);
    return state_->watchers.add(std::move(wake));
  }
  void unwatch(std::uint64_t id) override {
    std::lock_guard lock(state_->mutex);
    state_->watchers.remove(id);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
};

// Starts `body` on a new strand of `executor`.
template <class T>
TaskHandle<T> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto strand = asio::make_strand(executor);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                     state->finish(error, std::monostate{});
                   }));
  } else {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error, T value) {
                     state->finish(error, std::move(value));
                   }));
  }
  return TaskHandle<T>(state, strand);
}

}  // namespace palisor::ble_helper::rt

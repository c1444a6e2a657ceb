// The one way the helper waits for a platform operation: at most 10 seconds from the first time
// the waiting task runs the wait, the operation looked at before the deadline on every wake-up
// (so a completion wins over a deadline that passed at the same moment), the operation cancelled
// when the deadline passes and when the waiting task stops waiting (abort or drop).
#pragma once

#include "platform/platform.hpp"
#include "platform/clock/clock.hpp"
#include "runtime/notifier.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

namespace palisor::ble_helper::ble {

inline constexpr clock::Duration kOperationBound = std::chrono::seconds(10);

// The wait's own failure when the bound passed.
struct DeadlineElapsed {
  friend bool operator==(const DeadlineElapsed&, const DeadlineElapsed&) = default;
};
using WaitError = std::variant<PlatformError, DeadlineElapsed>;

// "deadline has elapsed", or the platform error text.
std::string wait_error_text(const WaitError& error);

template <class T>
using WaitResult = std::expected<T, WaitError>;

// A line for standard error (without its line feed); any thread.
using WarningSink = std::function<void(const std::string&)>;

// The clock and the standard-error sink every wait shares.
struct WaitContext {
  clock::Clock& clock;
  WarningSink warn;
};

// The wait of await_bounded with its own bound; `quiet_cancel` leaves a refused cancel unreported
// (the pairing ceremony's own bound).
template <class T>
asio::awaitable<WaitResult<T>> await_within(WaitContext ctx, AsyncOpPtr<T> op, clock::Duration bound, bool quiet_cancel);

template <class T>
asio::awaitable<WaitResult<T>> await_bounded(WaitContext ctx, AsyncOpPtr<T> op) {
  WaitResult<T> result = co_await await_within<T>(std::move(ctx), std::move(op), kOperationBound, false);
  co_return result;
}

template <class T>
asio::awaitable<WaitResult<T>> await_within(WaitContext ctx, AsyncOpPtr<T> op, clock::Duration bound, bool quiet_cancel) {
  struct Guard {
    AsyncOpPtr<T>& op;
    bool pending = true;
    clock::TimerHandle timer;
    ~Guard() {
      timer.cancel();
      // A wait left while pending (the task was aborted or dropped the wait) cancels quietly.
      if (pending) (void)op->cancel();
    }
  } guard{op, true, {}};
  const clock::SteadyTime deadline = ctx.clock.now_steady() + bound;
  rt::Notifier wake;
  bool registered = false;
  for (;;) {
    Result<AsyncStatus> status = op->status();
    if (!status) {
      guard.pending = false;
      co_return std::unexpected(WaitError(status.error()));
    }
    if (*status != AsyncStatus::Started) {
      guard.pending = false;
      Result<T> value = op->results();
      if (!value) co_return std::unexpected(WaitError(value.error()));
      co_return std::move(*value);
    }
    if (!registered) {
      Result<void> added = op->on_completed([wake] { wake.notify_one(); });
      if (!added) {
        guard.pending = false;
        co_return std::unexpected(WaitError(added.error()));
      }
      registered = true;
    }
    const clock::SteadyTime now = ctx.clock.now_steady();
    if (now >= deadline) {
      guard.pending = false;
      Result<void> cancelled = op->cancel();
      if (!cancelled && !quiet_cancel && ctx.warn) ctx.warn("warning: failed to cancel GATT operation: " + cancelled.error().text());
      co_return std::unexpected(WaitError(DeadlineElapsed{}));
    }
    if (!guard.timer.pending()) guard.timer = ctx.clock.call_after(deadline - now, [wake] { wake.notify_one(); });
    co_await wake.async_wait(asio::use_awaitable);
  }
}

}  // namespace palisor::ble_helper::ble

/*
 * Turns a one-shot clock timer into an awaitable: the timer callback and the cancellation handler
 * share one heap-held record, and whichever comes first completes the wait.
 */
#include "runtime/timer.hpp"

#include "runtime/completion.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace palisor::ble_helper::rt {

asio::awaitable<void> sleep_for(clock::Clock& clock, clock::Duration delay) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&clock, delay](auto handler) {
        struct Wait {
          std::mutex mutex;
          std::move_only_function<void(std::error_code)> done;
          clock::TimerHandle timer;
          // Completes once: by the timer or by a cancellation, whichever comes first.
          void complete(std::error_code ec) {
            std::move_only_function<void(std::error_code)> taken;
            {
              std::lock_guard lock(mutex);
              taken = std::move(done);
              // A moved-from callable is in an unspecified state, so it is nulled explicitly; a
              // second call then finds nothing to run.
              done = nullptr;
            }
            if (taken) taken(ec);
          }
        };
        // Read before the handler is moved away below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<Wait>();
        wait->done = deferred_completion<std::error_code>(std::move(handler));
        auto timer = clock.call_after(delay, [wait] { wait->complete({}); });
        {
          std::lock_guard lock(wait->mutex);
          wait->timer = timer;
        }
        if (slot.is_connected()) {
          // Held weakly, so a slot that outlives the wait does not keep its record alive.
          slot.assign([weak = std::weak_ptr<Wait>(wait)](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            clock::TimerHandle t;
            {
              std::lock_guard lock(w->mutex);
              t = w->timer;
            }
            // When cancel() answers false nothing is completed here; the wait is left to the timer
            // callback.
            if (t.cancel()) w->complete(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace palisor::ble_helper::rt

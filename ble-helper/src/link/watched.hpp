// Running one awaited step of the link beside the link's wake-up: the step runs as a child task
// and every wake-up asks the caller whether to go on waiting, so a step is abandoned (the child
// aborted, its pending platform operation cancelled quietly) when the link changes under it.
#pragma once

#include "runtime/notifier.hpp"
#include "runtime/task.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

namespace palisor::ble_helper::link {

// Answers the step's value, or nothing when `keep_waiting` answered false (after any wake-up; it
// is also asked before the first wait). `wake` is the link's wake-up.
template <class T>
asio::awaitable<std::optional<T>> run_beside(asio::awaitable<T> step, rt::Notifier wake,
                                             std::function<asio::awaitable<bool>()> keep_waiting) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  rt::TaskHandle<T> child = rt::spawn_task(executor, std::move(step));
  struct Guard {
    rt::TaskHandle<T>& child;
    std::uint64_t watch;
    ~Guard() {
      child.unwatch(watch);
      child.abort();  // nothing when it has ended
    }
  } guard{child, child.watch([wake] { wake.notify_one(); })};
  for (;;) {
    if (child.finished()) {
      rt::Outcome<T> outcome = co_await child.async_join(asio::use_awaitable);
      if (auto* value = std::get_if<0>(&outcome)) co_return std::move(*value);
      if (auto* panicked = std::get_if<rt::Panicked>(&outcome)) throw std::runtime_error(panicked->what);
      throw std::runtime_error("link step was cancelled");
    }
    const bool go_on = co_await keep_waiting();
    if (!go_on) co_return std::nullopt;
    co_await wake.async_wait(asio::use_awaitable);
  }
}

}  // namespace palisor::ble_helper::link

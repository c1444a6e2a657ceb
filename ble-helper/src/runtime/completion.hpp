// How the toolkit's operations finish: a waiting operation keeps its completion handler as a
// move-only callable and, when it is done, posts the handler to the handler's own executor, so a
// completion never runs inside the toolkit's locks or on the thread that caused it.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <functional>
#include <tuple>
#include <utility>

namespace palisor::ble_helper::rt {

// Wraps a completion handler into a callable that posts it with the given arguments.
template <class... Args, class Handler>
std::move_only_function<void(Args...)> deferred_completion(Handler&& handler) {
  return [h = std::forward<Handler>(handler)](Args... args) mutable {
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    asio::post(ex, [h = std::move(h), packed = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(packed));
    });
  };
}

}  // namespace palisor::ble_helper::rt

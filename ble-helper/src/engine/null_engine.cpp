/*
 * Discards commands until the channel is closed and empty, then releases the event sender, having
 * emitted no event.
 */
#include "engine/engine.hpp"

#include <asio/use_awaitable.hpp>

namespace palisor::ble_helper::engine {

asio::awaitable<void> NullEngine::run(EventSender events, CommandReceiver commands) {
  for (;;) {
    std::optional<wire::HelperCommand> command = co_await commands.async_receive(asio::use_awaitable);
    if (!command) break;
  }
  events.reset();
}

}  // namespace palisor::ble_helper::engine

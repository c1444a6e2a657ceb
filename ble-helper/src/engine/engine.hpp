// The Bluetooth engine as the line loop sees it: a task started once with a sending end of the
// event channel and the receiving end of the command channel. It takes commands in the order
// sent, ends when the command channel is closed and empty, and releases its event sender when it
// ends.
#pragma once

#include "runtime/channel.hpp"
#include "wire/command.hpp"
#include "wire/emit.hpp"

#include <asio/awaitable.hpp>

namespace palisor::ble_helper::engine {

using EventSender = rt::Sender<wire::Emit>;
using CommandReceiver = rt::Receiver<wire::HelperCommand>;

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's task body; the engine object outlives it.
  virtual asio::awaitable<void> run(EventSender events, CommandReceiver commands) = 0;
};

// Takes every command and does nothing with it; ends on a closed command channel. The engine of
// builds without a Bluetooth engine.
class NullEngine final : public Engine {
 public:
  asio::awaitable<void> run(EventSender events, CommandReceiver commands) override;
};

}  // namespace palisor::ble_helper::engine

/*
 * Builds the specifications of two simulation commands whose handlers do nothing but answer a
 * fixed error text.
 */
#include "companion/checkout/simulation_commands.hpp"

#include "companion/ble_bridge_state.hpp"

#include <memory>
#include <string>

namespace palisor::companion {

using command::make_command;
using command::Mode;
using command::State;
using command::Text;
using command::TextOutcome;

std::vector<command::CommandSpec> simulation_commands() {
  std::vector<command::CommandSpec> list;
  // The handler ignores its arguments, yet the State and Text entries must match its parameters in
  // number and order: the bridge, then the token and the outcome.
  list.push_back(make_command(
      "companion_simulate_checkout_ack", Mode::Task,
      [](std::shared_ptr<BleBridgeState>, std::string, std::string) -> TextOutcome<void> {
        return command::error_text("companion_simulate_checkout_ack is disabled in release builds");
      },
      State<BleBridgeState>{}, Text{"token"}, Text{"outcome"}));
  // Takes a single text, which is neither parsed nor used before the refusal.
  list.push_back(make_command(
      "companion_simulate_cmd", Mode::Task,
      [](std::string) -> TextOutcome<void> {
        return command::error_text("companion_simulate_cmd is disabled in release builds");
      },
      Text{"json"}));
  return list;
}

}  // namespace palisor::companion

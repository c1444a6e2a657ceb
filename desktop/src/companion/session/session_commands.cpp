/*
 * Builds the table that binds the page's session commands to the live-session functions. Each
 * entry pairs a lambda with descriptors that say where its arguments come from: the call's JSON,
 * the shared bridge state or the app handle. The lambdas hold no state of their own, and errors
 * travel back to the page as text.
 */
#include "companion/session/session_commands.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/session/live_session.hpp"

#include <memory>

namespace palisor {

// Lets Record<Manifest> turn the JSON argument into a Manifest before the lambda runs; an
// unreadable manifest therefore never reaches open_live_session.
template <>
std::expected<companion::Manifest, std::string> read_record<companion::Manifest>(Json&& value) {
  return companion::read_manifest(value);
}

}  // namespace palisor

namespace palisor::companion {

using command::App;
using command::Mode;
using command::Record;
using command::State;
using command::TextOutcome;

std::vector<command::CommandSpec> session_commands() {
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_command(
      "companion_ensure_bridge", Mode::Task,
      [](std::shared_ptr<BleBridgeState> bridge) -> TextOutcome<void> { return ensure_bridge(*bridge); },
      State<BleBridgeState>{}));
  // The descriptors after the lambda follow the order of its parameters: manifest, bridge, app.
  list.push_back(command::make_command(
      "companion_open_session", Mode::Task,
      [](Manifest manifest, std::shared_ptr<BleBridgeState> bridge, AppHandle& app) -> TextOutcome<void> {
        return open_live_session(app, *bridge, manifest);
      },
      Record<Manifest>{"manifest"}, State<BleBridgeState>{}, App{}));
  list.push_back(command::make_command(
      "companion_update_state", Mode::Task,
      [](Json value, std::shared_ptr<BleBridgeState> bridge) -> TextOutcome<void> {
        // Read here rather than as a record: the answer is the same argument error.
        auto body = read_state_body(value);
        // Stops before update_live_state, so a malformed body changes no slot and sends nothing.
        if (!body) return std::unexpected(command::errors::invalid_args("companion_update_state", "body", body.error()));
        return update_live_state(*bridge, std::move(*body));
      },
      command::JsonValue{"body"}, State<BleBridgeState>{}));
  list.push_back(command::make_command(
      "companion_close_session", Mode::Task,
      [](std::shared_ptr<BleBridgeState> bridge) -> TextOutcome<void> { return close_live_session(*bridge); },
      State<BleBridgeState>{}));
  // Answers with a fixed error and leaves the bridge untouched.
  list.push_back(command::make_command(
      "companion_retry_voice_connection", Mode::Task,
      [](std::shared_ptr<BleBridgeState>) -> TextOutcome<void> {
        return std::unexpected(std::string(kVoiceRetryUnsupported));
      },
      State<BleBridgeState>{}));
  return list;
}

}  // namespace palisor::companion

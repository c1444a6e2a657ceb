// The pairing commands of the web front end (start, confirm, cancel, with the 120-second pairing
// window) and the paired-phone commands (list the stored pairing, forget a phone). Each runs in
// its command's own task and may wait for the helper supervisor's channel or the credential
// store; none holds a bridge lock while it waits, sends or emits.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::chrono::seconds kPairingWindow{120};

// Starts a ceremony, opens the pairing window and sets the helper scanning; a start the ceremony
// ignores re-emits the current status. Fails with the supervisor channel's text, or with the text
// naming a helper program that is missing or cannot be executed (the ceremony then ends as
// cancelled).
std::expected<void, std::string> start_pairing(const AppHandle& app, BleBridgeState& bridge);

// The stored pairing as a list of at most one {"id","name","confirmed"}; or the load's text.
std::expected<OrderedJson, std::string> list_paired(BleBridgeState& bridge, Runtime& runtime);

// Forgets the phone `device_id`: its stored record (only on a byte-equal id), the session in
// memory, a ceremony running with it, the front end's view; then asks the helper to unpair it.
std::expected<void, std::string> forget_phone(const AppHandle& app, BleBridgeState& bridge, const std::string& device_id);

// companion_start_pairing, companion_confirm_pairing, companion_cancel_pairing,
// companion_list_paired, companion_forget.
std::vector<command::CommandSpec> pairing_commands();

}  // namespace palisor::companion

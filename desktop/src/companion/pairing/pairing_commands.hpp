// The pairing commands of the web front end (start, confirm, cancel, with the 120-second pairing
// window) and the paired-phone commands (list the stored pairing, forget a phone). The pairing
// commands run in their command's own task; the paired-phone commands wait for the credential
// store holding no thread, answered from the vault lane's completions. None holds a bridge lock
// while it waits, sends or emits.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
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

using ListDone = std::function<void(std::expected<OrderedJson, std::string>)>;
using ForgetDone = std::function<void(std::expected<void, std::string>)>;

// Hands `done` the stored pairing as a list of at most one {"id","name","confirmed"}, or the load's
// text, from the vault lane's completion (a thread of the blocking pool).
void list_paired(BleBridgeState& bridge, Runtime& runtime, ListDone done);

// Forgets the phone `device_id` under the pairing record lock: the session in memory, its stored
// record (only on a byte-equal id); then, the lock released, a ceremony running with it and the
// front end's view, and asks the helper to unpair it. Waits in the lock's and the lane's queues
// holding no thread; `done` runs on the thread of the last step.
void forget_phone(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, std::string device_id,
                  ForgetDone done);

// companion_start_pairing, companion_confirm_pairing, companion_cancel_pairing,
// companion_list_paired, companion_forget.
std::vector<command::CommandSpec> pairing_commands();

}  // namespace palisor::companion

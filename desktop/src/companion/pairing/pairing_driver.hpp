// The pairing driver: the one way a pairing event reaches the ceremony from outside, and the
// executor of the ceremony's actions (helper lines, pairing messages to the phone, the
// "companion:pairing" event, storing the pairing record). Runs in the caller's thread and waits
// for the credential store when a step stores the record, so callers are the helper's reader
// thread, command tasks and the pairing window's task. No bridge lock is held while it sends,
// emits or waits.
#pragma once

#include "companion/pairing/pairing_state.hpp"
#include "companion/pairing_store.hpp"
#include "companion/protocol/command_body.hpp"
#include "companion/protocol/desktop_messages.hpp"
#include "core/app_handle.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// Runs one event through the ceremony and carries out its actions. An event the ceremony does not
// accept is logged as rejected when `name` (a command's name) is given, else dropped quietly.
// Once the ceremony has ended (committed or failed) the pairing window is cancelled.
void handle_pairing_event(const AppHandle& app, PairingEvent event, std::optional<std::string_view> name = std::nullopt);

// Carries the actions out in order; the steps that follow a stored or failed record join the
// queue. A failed send or emit never stops the queue.
void run_pairing_actions(const AppHandle& app, BleBridgeState& bridge, std::vector<PairingAction> actions);

// The "companion:pairing" payload: "revision", "changed_at_ms" and "phase" (null or an object
// whose first member is "phase"), in this order.
OrderedJson pairing_status_payload(const PairingStatus& status);
// Emits the status as "companion:pairing"; a failure is logged.
void emit_pairing_status(const AppHandle& app, const PairingStatus& status);

// Replaces the status phase and emits the new status, unless `expected_revision` is given and the
// status has moved past it meanwhile.
void set_pairing_phase(const AppHandle& app, BleBridgeState& bridge, std::optional<StatusPhase> phase,
                       std::optional<std::uint64_t> expected_revision = std::nullopt);

// Cancels the open pairing window's timer, if any; a timer already delivering is made stale.
void cancel_pairing_window(BleBridgeState& bridge);

// The store the pairing record lives in: the one set for the bridge, else the OS credential entry.
std::shared_ptr<PairingRecordStore> pairing_record_store(BleBridgeState& bridge);
void set_pairing_record_store(BleBridgeState& bridge, std::shared_ptr<PairingRecordStore> store);

// Builds the pair_msg line and sends it; a message that does not build is logged.
void send_pair_msg(BleBridgeState& bridge, PairMessage message);
// Hands the line to the helper supervisor; a refusal is logged "pairing: helper send failed: {}".
void send_pairing_helper_line(BleBridgeState& bridge, const std::string& line);

// The pairing event a phone message makes, if any: pair_response with a 32-byte key, pair_commit
// with a 16-byte MAC, pair_cancel ("already_paired" apart from every other reason).
std::optional<PairingEvent> phone_pairing_event(const CommandBody& body);

}  // namespace palisor::companion

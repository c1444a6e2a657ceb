// The command "companion_status": a snapshot of the link record, the session, the keep-awake
// guard, the pairing ceremony and the phone's capabilities, so the front end can rebuild its
// companion view at any time.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// The reply object. Each part is copied under its own lock, one lock at a time, so the reply is
// not one atomic picture. Json keeps its keys sorted. "helper_unavailable" (left out while the
// helper can be tried) names a helper program that is missing or cannot be executed.
Json companion_status_json(BleBridgeState& bridge);

struct PairingStatus;

// The reply's "pairing": revision, changed_at_ms and the phase (null with no phase, and for the
// failures the front end reports itself: timeout, bond_refused, window_closed, already_paired,
// connection_refused).
Json pairing_status_json(const PairingStatus& status);

struct CompanionStatus {};
std::vector<std::string> record_fields(std::type_identity<CompanionStatus>);

std::vector<command::CommandSpec> companion_status_commands();

}  // namespace palisor::companion

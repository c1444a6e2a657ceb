// Blocking access to the pairing record for the helper's reader: the record lock, and load and
// save through the credential vault lane with the bridge's store (the credential store unless a
// test put another in). Each call waits for its turn; call only where waiting is allowed.
#pragma once

#include "companion/pairing_store.hpp"
#include "companion/vault_lane.hpp"
#include "core/app_handle.hpp"

#include <expected>
#include <optional>
#include <string>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// The permit of pairing_record_lock once it is ours; nothing when the lock's queue is closed.
std::optional<PermitQueue::Permit> hold_pairing_record_lock();

std::expected<std::optional<PairingRecord>, std::string> load_session_pairing_record(const AppHandle& app,
                                                                                     BleBridgeState& bridge);
std::expected<void, std::string> store_session_pairing_record(const AppHandle& app, BleBridgeState& bridge,
                                                              const PairingRecord& record);

}  // namespace palisor::companion

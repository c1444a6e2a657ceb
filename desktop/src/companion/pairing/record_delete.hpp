// The delete of the pairing record through the credential vault lane with the bridge's store, the
// blocking companion of companion/session/session_store's load and save. Call only where waiting
// is allowed, with pairing_record_lock held.
#pragma once

#include "core/app_handle.hpp"

#include <expected>
#include <memory>
#include <string>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

class PairingRecordStore;

// The bridge's store of the pairing record: the one its session ports name, else the OS entry.
std::shared_ptr<PairingRecordStore> pairing_record_store(BleBridgeState& bridge);

std::expected<void, std::string> delete_session_pairing_record(const AppHandle& app, BleBridgeState& bridge);

}  // namespace palisor::companion

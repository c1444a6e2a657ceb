// Blocking forms of the pairing record's lock and its vault-lane operations, for the pairing
// driver and the paired-phone commands, which wait in their own thread (never a lock of the
// bridge held). Each answers the lane's own texts on failure.
#pragma once

#include "companion/pairing_store.hpp"
#include "companion/vault_lane.hpp"
#include "core/runtime.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace palisor::companion {

// Waits for `pairing_record_lock`; nothing when it is closed.
std::optional<PermitQueue::Permit> wait_for_record_lock();

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record);
std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store);
std::expected<void, std::string> wait_delete_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store);

}  // namespace palisor::companion

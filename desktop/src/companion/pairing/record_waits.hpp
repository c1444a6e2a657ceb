// Blocking forms of the pairing record's lock and its vault-lane operations, for the pairing
// driver and the handshake, which wait on the helper's reader thread (never a lock of the bridge
// held). Each answers the lane's own texts on failure.
//
// The lane's work runs on the runtime's blocking pool, and whoever holds the record lock waits for
// that work: a thread of the blocking pool that waited here could wait for work queued behind
// itself. Such a wait is refused at once with kBlockingPoolWaitText instead; the paired-phone
// commands use the lane's completions and hold no thread while they wait.
#pragma once

#include "companion/pairing_store.hpp"
#include "companion/vault_lane.hpp"
#include "core/runtime.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

inline constexpr std::string_view kBlockingPoolWaitText =
    "a credential-store wait was refused on the blocking pool, where its own work queues";

// Waits for `pairing_record_lock`; the lane's closed text when it is closed, kBlockingPoolWaitText
// when the wait is refused.
std::expected<TurnQueue::Permit, std::string> wait_for_record_lock(Runtime& runtime);

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record);
std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store);

}  // namespace palisor::companion

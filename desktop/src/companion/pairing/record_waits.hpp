// Blocking forms of the pairing record's lock and its vault-lane operations, for the pairing
// driver and the handshake, which wait on the helper's reader thread, and the bundle receiver's
// checkout key, on the receiver thread (never a lock of the bridge held). They take their turns
// with the turn queue's blocking acquire and run the store's work on the waiting thread itself,
// within the call's kPairingRecordCallBound (the record lock within its own kRecordLockBound); each
// answers the lane's own texts on failure, and the keyring's silent text for a turn not given by
// its bound.
//
// Whoever holds the record lock or the lane may wait for work on the runtime's pools, so a wait on
// a thread of either pool is refused at once with kBlockingPoolWaitText (the turn queue's refusal);
// the paired-phone commands use the lane's completions and hold no thread while they wait.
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

// How long a wait for `pairing_record_lock` lasts at most: its holder's read and write of the
// record, each within kPairingRecordCallBound. A holder that takes longer waits on the keyring
// (one that does not answer, or a prompt with its person), and the waiter is told so.
inline constexpr clock::Duration kRecordLockBound = 2 * kPairingRecordCallBound;

// Waits for `pairing_record_lock` within kRecordLockBound on the runtime's clock: the keyring's
// silent text when it is not given by then, the lane's closed text when it is closed,
// kBlockingPoolWaitText when the wait is refused.
std::expected<TurnQueue::Permit, std::string> wait_for_record_lock(Runtime& runtime);

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record);
std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store);

}  // namespace palisor::companion

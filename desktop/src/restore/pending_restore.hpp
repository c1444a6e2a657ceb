// The one pending restore of the process: a previewed staging copy parked under a restore token
// until it is unlocked, confirmed, cancelled or expires (more than 600 s after its registration).
// The slot's lock is held only for a look-up, compare, replace or take, never while copying or
// opening a database; dropping a replaced or expired record (which deletes its staging file)
// happens under it. Any thread.
#pragma once

#include "core/poisonable.hpp"
#include "db/database_key.hpp"
#include "platform/clock/clock.hpp"
#include "restore/staging.hpp"
#include "snapshots/validation.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::restore {

inline constexpr auto kPendingRestoreLifetime = std::chrono::seconds(600);  // exactly 600 s is still valid

inline constexpr std::string_view kTokenUnknownText = "Restore preview token is unknown, expired, or already used.";

// How the staged copy opens.
struct PendingKey {
  enum class Kind {
    NeedsPassphrase,  // this computer's key did not open it, and no passphrase has yet
    ComputerKey,      // this computer's key opened it
    Passphrase,       // `passphrase` opened it; kept for the installation, zeroed when released
  };
  Kind kind = Kind::NeedsPassphrase;
  db::SecretText passphrase;

  static PendingKey needs_passphrase() { return PendingKey{Kind::NeedsPassphrase, {}}; }
  static PendingKey computer_key() { return PendingKey{Kind::ComputerKey, {}}; }
  static PendingKey with_passphrase(db::SecretText text) { return PendingKey{Kind::Passphrase, std::move(text)}; }
};

// A previewed restore waiting for confirmation. Dropping it deletes its staging copy and zeroes a
// kept passphrase.
struct PendingRestore {
  RestoreStaging staging;
  snapshots::BackupContents contents;  // not filled while the key needs its passphrase
  PendingKey key;
  std::string token;  // 32 lowercase hexadecimal digits
  clock::SteadyTime registered_at;
};

// What an installation takes out of the slot.
struct TakenRestore {
  RestoreStaging staging;
  PendingKey key;
};

using PendingSlot = Poisonable<std::optional<PendingRestore>>;

// Locks the process's slot; PoisonError when a holder failed inside.
std::expected<PendingSlot::Guard, PoisonError> lock_pending_restore();

// A new restore token: 128 bits from the secure generator as 32 lowercase hexadecimal digits.
std::string new_restore_token();

// Whether two tokens are equal, length first, then every byte in constant time.
bool tokens_equal(std::string_view a, std::string_view b);

// Parks the staging under `token` (a new one when none is given), dropping whatever the slot held;
// answers the token, or the poisoned-lock text (the new record is then dropped).
std::expected<std::string, std::string> register_pending_restore(RestoreStaging staging,
                                                                 snapshots::BackupContents contents, PendingKey key,
                                                                 std::optional<std::string> token,
                                                                 const clock::Clock& clock);

// Takes the pending restore out by token. An empty slot answers "Restore preview is no longer
// pending."; a wrong token answers kTokenUnknownText and leaves the record in place, expired or
// not; the right token of an expired record drops it and answers kTokenUnknownText.
std::expected<PendingRestore, std::string> claim_pending_restore(std::string_view token, const clock::Clock& clock);

// Claims for installation: a record that still needs its passphrase is dropped ("This backup still
// needs its passphrase before it can be restored."), one whose staging file changed is dropped
// with that text. The pending restore is consumed whatever happens later.
std::expected<TakenRestore, std::string> take_pending_restore(std::string_view token, const clock::Clock& clock);

// Drops the pending restore of `token` without an age check; kTokenUnknownText when the slot is
// empty or holds another token.
std::expected<void, std::string> cancel_pending_restore(std::string_view token);

// Drops whatever the slot holds (a new preview starts); answers the poisoned-lock text.
std::expected<void, std::string> discard_pending_restore();

// The contents of the pending restore of `token` when it is valid and already opens with this
// computer's key; nothing otherwise. Leaves the slot as it is.
std::optional<snapshots::BackupContents> pending_computer_key_contents(std::string_view token,
                                                                       const clock::Clock& clock);

}  // namespace palisor::restore

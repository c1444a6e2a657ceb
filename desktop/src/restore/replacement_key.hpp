// Undoing a replacement database key that a recovery-window restore saved to the credential store
// before the restore failed ahead of the swap. Any thread.
#pragma once

#include "restore/outcomes.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace palisor::restore {

// Deletes the new key's credential-store entry; answers the store's error text.
using RemoveReplacementKey = std::function<std::expected<void, std::string>()>;

// Runs the removal when given (a failure is logged at WARN under palisor_lib::db::backup and goes
// no further) and answers the before-the-swap failure carrying `message` unchanged.
RecoveryInstallFailure rollback_replacement_key(const std::optional<RemoveReplacementKey>& remove,
                                                std::string message);

}  // namespace palisor::restore

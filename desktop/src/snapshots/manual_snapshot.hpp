// The manual snapshot job: a snapshot the user asked for, made in its backup turn
// (snapshots/backup_turns.hpp) and validated before its path is handed back. Blocking; runs on
// the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "db/state.hpp"
#include "snapshots/snapshot_io.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::snapshots {

// What a manual snapshot job throws without a registered DbState.
inline constexpr std::string_view kNoDbStateForSnapshot = "state not managed for field `DbState` of the manual snapshot job";

// Makes and validates a manual snapshot of `state`'s main database; the caller holds the backup
// turn. Answers its path text or the user-facing failure.
std::expected<std::string, std::string> make_manual_snapshot(db::DbState& state, const AppHandle& app,
                                                             const SnapshotIo& io = {});

}  // namespace palisor::snapshots

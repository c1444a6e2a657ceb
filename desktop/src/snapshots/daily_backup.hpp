// The automatic daily backup: one tick decides whether a daily snapshot is due, makes and checks
// it under DbState's backup lock (only when that lock is free at once), records the outcome in the
// state file and the current-process fallback, and prunes older daily snapshots. Blocking; the
// ticker runs one tick at a time on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "snapshots/backup_fallback.hpp"
#include "snapshots/snapshot_io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace palisor::snapshots {

inline constexpr std::uint64_t kDailyInterval = 86'400;   // seconds between automatic backups
inline constexpr std::size_t kKeepAfterRecordedSuccess = 7;
inline constexpr std::size_t kKeepAfterUnrecordedSuccess = 10;

// One tick with the program's file operations and environment and the runtime's clock.
void automatic_backup_tick(const AppHandle& app);
// One tick with the given file operations, clock and environment.
void automatic_backup_tick(const AppHandle& app, const SnapshotIo& io);

// Whether a daily backup is due at `now` for this state.
bool automatic_backup_due(const SnapshotState& state, std::uint64_t now);

// Records an automatic-backup failure: first in the current-process fallback, then in the state
// file of `folder` (none: only the fallback under the empty path). Reports problems on stderr.
void record_automatic_backup_failure(const std::optional<std::filesystem::path>& folder, std::string_view reason,
                                     LastDailyOverride last_daily, const SnapshotIo& io = {});

}  // namespace palisor::snapshots

// The snapshot state file "snapshot-state.json" in the application data folder: the durable memory
// of the backup code (last daily backup, scheduler switch, last automatic-backup failure and the
// migration records). Reading takes no lock; every change goes through update_snapshot_state,
// which holds the process-wide state lock from the load until after the save. Any thread.
#pragma once

#include "db/durable_data.hpp"
#include "snapshots/snapshot_io.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::snapshots {

inline constexpr std::string_view kStateFileName = "snapshot-state.json";

// The last automatic-backup failure, kept until a later automatic backup succeeds.
struct AutomaticBackupFailure {
  std::string occurrence_id;  // "<unix secs>-<pid>-<counter>"
  std::uint64_t at_unix = 0;
  std::string reason;  // the user-facing explanation
  bool operator==(const AutomaticBackupFailure&) const = default;
};

// The data-loss alert of a migration run, stored unchanged.
using MigrationAlert = db::durable_data::MigrationAlert;

// The whole state file; every field may be absent (written as null).
struct SnapshotState {
  std::optional<std::uint64_t> last_daily_unix;
  std::optional<bool> scheduler_enabled;  // absent and true both mean on
  std::optional<AutomaticBackupFailure> automatic_backup_failure;
  std::optional<MigrationAlert> migration_alert;
  std::optional<std::int64_t> unprotected_migration_version;
  std::optional<std::string> migration_failure;
  bool operator==(const SnapshotState&) const = default;
};

// The state a file's bytes hold, or why they are not a valid state (one bad part spoils all).
std::expected<SnapshotState, std::string> parse_snapshot_state(std::string_view bytes);

// The file's text: two-space indented JSON, every member in record order, no final line break.
std::string serialize_snapshot_state(const SnapshotState& state);

// The state in `folder`'s state file; a missing, unreadable or invalid file gives the default state.
SnapshotState load_snapshot_state(const std::filesystem::path& folder, fs::FsOps& fs = fs::real_fs());

// Replaces `folder`'s state file durably with `state` (temporary sibling, flush, rename, flush);
// answers the one failure text. Takes no lock; creates no folder.
std::expected<void, std::string> save_snapshot_state(const std::filesystem::path& folder, const SnapshotState& state,
                                                     fs::FsOps& fs = fs::real_fs());

// The process-wide lock that serialises changes of the state file; taking it never fails.
using SnapshotStateGuard = std::unique_lock<std::mutex>;
SnapshotStateGuard lock_snapshot_state();

// Loads, changes and saves the state under the state lock; answers the save's outcome. A change
// that leaves a valid file's state as it was writes nothing. A file that exists but is not a
// valid state is first kept beside it under a new name, so that nothing it held is overwritten
// unseen; when that is not possible the change is refused.
std::expected<void, std::string> update_snapshot_state(const std::filesystem::path& folder,
                                                       const std::function<void(SnapshotState&)>& change,
                                                       const SnapshotIo& io = {});

}  // namespace palisor::snapshots

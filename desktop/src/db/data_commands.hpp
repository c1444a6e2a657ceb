// The data and start-up commands of the web front end that move no records: the raw data export
// and import, the schema version of either database, the database statistics, and the snapshot
// status with its scheduler switch and the dismissal of the migration alert. Each runs at once on
// the dispatcher's thread and answers a failure as one text (never a DbCommandError).
#pragma once

#include "app/command.hpp"
#include "snapshots/snapshot_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::db {

// The largest raw data import file that is read (2 GiB; exactly this size is still read).
inline constexpr std::uint64_t kRawImportMaxBytes = 2'147'483'648ull;

// Why a raw data import file of `size` bytes is not read (empty, or above kRawImportMaxBytes);
// nothing for a size that is read.
std::optional<std::string> raw_import_size_refusal(std::uint64_t size);

// write_raw_data_export, read_raw_data_import, get_db_schema_version, get_db_stats,
// get_snapshot_status, set_snapshots_enabled and clear_migration_alert for the program's command
// table. `io` gives the file operations and the environment that names the data folder (its
// clock names the copy a damaged snapshot state file is kept under).
std::vector<command::CommandSpec> data_commands(snapshots::SnapshotIo io = {});

}  // namespace palisor::db

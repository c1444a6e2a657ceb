// The managed snapshot that the export tests copy: the live database's file after a checkpoint,
// placed in the snapshots folder of the data folder the tests' XDG_DATA_HOME names. Test thread.
#pragma once

#include <filesystem>

#include "keyed_databases.hpp"

namespace palisor::testing {

inline constexpr const char* kSnapshotToExport = "manual-20240102T030405Z.db";

// Checkpoints the main database of `dbs` and copies its file in as kSnapshotToExport.
void place_snapshot_to_export(KeyedDatabases& dbs, const std::filesystem::path& data_home);

}  // namespace palisor::testing

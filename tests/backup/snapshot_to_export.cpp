/*
 * Moves the write-ahead log into the database file first, because only that file is copied.
 */
#include "snapshot_to_export.hpp"

namespace palisor::testing {

void place_snapshot_to_export(KeyedDatabases& dbs, const std::filesystem::path& data_home) {
  dbs.exec(false, "PRAGMA wal_checkpoint(TRUNCATE);");
  const std::filesystem::path snapshots = data_home / "com.palisor.app" / "snapshots";
  std::filesystem::create_directories(snapshots);
  // Throws if the snapshot already exists, so call once per data folder.
  std::filesystem::copy_file(dbs.main_path(), snapshots / kSnapshotToExport);
}

}  // namespace palisor::testing

// Removal of the retired e-mail and calendar OAuth credential settings from snapshot files: the
// scrub of one open copy and the start-up pass over a folder of snapshots. Runs on its caller's
// thread, on connections only the caller holds; takes no lock.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace palisor::db {

// Whether the open database has a settings table, or "cannot read the schema catalog: ...".
std::expected<bool, std::string> has_settings_table(sqlite3* db);

// Takes the copy out of WAL mode, turns secure deletion on and deletes the retired credential
// rows; answers the number of rows deleted, or the text of the step that failed.
std::expected<std::int64_t, std::string> retire_oauth_credentials(sqlite3* db);

// Scrubs every snapshot file of `folder` that still holds retired credential rows, opening it with
// the installed key; an entry that cannot be read is skipped. Reports each failure and the count
// on standard error and never fails. The listing and the reads go through `files`.
void retire_snapshot_credentials(const std::filesystem::path& folder, fs::FsOps& files = fs::real_fs());

}  // namespace palisor::db

// Checks that a database file other than the live one (a new snapshot, a listed snapshot, a
// chosen backup) is a sound database of this program that this version can read, and counts its
// students and sessions. No shared state: any thread, also while the live database is in use.
#pragma once

#include "db/connection.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace palisor::snapshots {

// What a sound backup holds.
struct BackupContents {
  std::int64_t student_count = 0;
  std::int64_t session_count = 0;
  std::int64_t schema_version = 0;  // 0 when schema_version is empty
  bool operator==(const BackupContents&) const = default;
};

// Opens the file read-only with this computer's installed key and checks it; answers its contents
// or the first problem as a user-facing text. The connection is closed before returning.
std::expected<BackupContents, std::string> validate_backup_file(const std::filesystem::path& path,
                                                                fs::FsOps& fs = fs::real_fs());

// Checks an open connection (integrity, schema version, counts); only reads.
std::expected<BackupContents, std::string> check_backup_contents(db::Connection& connection);

}  // namespace palisor::snapshots

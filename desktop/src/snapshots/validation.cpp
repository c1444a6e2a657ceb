/*
 * Decides whether a database file is a backup this version can read, and counts what it holds.
 * validate_backup_file checks the file itself, opens it read-only with the installed key and
 * passes the connection to check_backup_contents, which can also be called directly on an open
 * connection. The checks run from cheap to specific and the first failure ends the run with its
 * text.
 */
#include "snapshots/validation.hpp"

#include "db/custody.hpp"
#include "db/migrations.hpp"
#include "snapshots/snapshot_io.hpp"

#include <fmt/format.h>

namespace palisor::snapshots {

std::expected<BackupContents, std::string> validate_backup_file(const std::filesystem::path& path, fs::FsOps& fs) {
  if (!fs.metadata(path)) return std::unexpected("Backup file not found.");
  auto metadata = fs.metadata(path);
  if (!metadata) return std::unexpected(fmt::format("Cannot read file: {}", os_error_text(metadata.error())));
  // An empty file needs its own refusal because SQLite opens a zero-byte file as a valid database
  // without tables.
  if (metadata->size == 0) return std::unexpected("Backup file is empty.");

  auto connection = db::open_keyed_connection(path, db::OpenMode::ReadOnly, db::KeySource::installed());
  if (!connection) {
    return std::unexpected(fmt::format("Cannot open database: {}", db::open_error_message(connection.error())));
  }
  // The result is kept rather than returned directly, so the connection is closed after a failed
  // check as well.
  auto contents = check_backup_contents(*connection);
  (void)connection->close();  // read-only: nothing depends on how it closes
  return contents;
}

std::expected<BackupContents, std::string> check_backup_contents(db::Connection& connection) {
  sqlite3* db = connection.handle();
  // Only the first row matters: "ok", or the first problem SQLite found.
  auto verdict = db::query_text(db, "PRAGMA integrity_check");
  if (!verdict) return std::unexpected(fmt::format("Integrity check failed: {}", verdict.error().message));
  if (*verdict != "ok") return std::unexpected(fmt::format("Backup file is corrupted: {}", *verdict));

  // MAX over an empty table is NULL; COALESCE turns it into 0, which passes the version check
  // below.
  auto version = db::query_int64(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!version) return std::unexpected("This is not a Palisor backup (no schema_version table).");
  // Only a higher version is refused; an equal or older one passes and is reported in
  // schema_version.
  if (*version > db::migrations::kLatestSchemaVersion) {
    return std::unexpected(fmt::format("Backup is from a newer version of Palisor (schema v{}, app supports up to v{}).",
                                       *version, db::migrations::kLatestSchemaVersion));
  }
  // The counts also prove that both tables exist, since a missing table makes its query fail.
  auto students = db::query_int64(db, "SELECT COUNT(*) FROM students");
  if (!students) return std::unexpected(fmt::format("Could not count students in the backup: {}", students.error().message));
  auto sessions = db::query_int64(db, "SELECT COUNT(*) FROM sessions");
  if (!sessions) return std::unexpected(fmt::format("Could not count sessions in the backup: {}", sessions.error().message));
  return BackupContents{*students, *sessions, *version};
}

}  // namespace palisor::snapshots

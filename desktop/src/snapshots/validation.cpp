#include "snapshots/validation.hpp"

#include "db/custody.hpp"
#include "db/migrations.hpp"
#include "snapshots/snapshot_io.hpp"

#include <fmt/format.h>

namespace palisor::snapshots {
namespace {

// The first column of the first row of `sql` as an integer.
std::expected<std::int64_t, db::SqlError> single_integer(db::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::SqlError::interface("Query returned no rows"));
  return statement->int64(0);
}

}  // namespace

std::expected<BackupContents, std::string> validate_backup_file(const std::filesystem::path& path, fs::FsOps& fs) {
  if (!fs.metadata(path)) return std::unexpected("Backup file not found.");
  auto metadata = fs.metadata(path);
  if (!metadata) return std::unexpected(fmt::format("Cannot read file: {}", os_error_text(metadata.error())));
  if (metadata->size == 0) return std::unexpected("Backup file is empty.");

  auto connection = db::open_keyed_connection(path, db::OpenMode::ReadOnly, db::KeySource::installed());
  if (!connection) {
    return std::unexpected(fmt::format("Cannot open database: {}", db::open_error_message(connection.error())));
  }
  auto contents = check_backup_contents(*connection);
  connection->close();
  return contents;
}

std::expected<BackupContents, std::string> check_backup_contents(db::Connection& connection) {
  {
    // Only the first row matters: "ok", or the first problem SQLite found.
    auto statement = connection.prepare("PRAGMA integrity_check");
    if (!statement) return std::unexpected(fmt::format("Integrity check failed: {}", statement.error().message));
    auto row = statement->step();
    if (!row) return std::unexpected(fmt::format("Integrity check failed: {}", row.error().message));
    if (!*row) return std::unexpected("Integrity check failed: Query returned no rows");
    auto verdict = statement->text(0);
    if (!verdict) return std::unexpected(fmt::format("Integrity check failed: {}", verdict.error().message));
    if (*verdict != "ok") return std::unexpected(fmt::format("Backup file is corrupted: {}", *verdict));
  }

  auto version = single_integer(connection, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!version) return std::unexpected("This is not a Palisor backup (no schema_version table).");
  if (*version > db::migrations::kLatestSchemaVersion) {
    return std::unexpected(fmt::format("Backup is from a newer version of Palisor (schema v{}, app supports up to v{}).",
                                       *version, db::migrations::kLatestSchemaVersion));
  }
  auto students = single_integer(connection, "SELECT COUNT(*) FROM students");
  if (!students) return std::unexpected(fmt::format("Could not count students in the backup: {}", students.error().message));
  auto sessions = single_integer(connection, "SELECT COUNT(*) FROM sessions");
  if (!sessions) return std::unexpected(fmt::format("Could not count sessions in the backup: {}", sessions.error().message));
  return BackupContents{*students, *sessions, *version};
}

}  // namespace palisor::snapshots

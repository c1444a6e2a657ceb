// The migration runner: one transaction per step with its version row, rollback on failure, and
// a WAL checkpoint after the credential step so the deleted bytes leave the log.
#include <fmt/format.h>

#include "db/migrations.hpp"
#include "core/io_ports.hpp"

namespace palisor::db::migrations {
namespace {

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

constexpr std::int64_t kCredentialStepVersion = 28;

std::expected<void, SqlError> record_version(sqlite3* db, std::int64_t version) {
  auto stmt = Statement::prepare(db, "INSERT INTO schema_version (version) VALUES (?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, version); !bound) return bound;
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// Truncates the write-ahead log; a failure is reported on standard error and never fails the run.
void checkpoint_after_credential_step(sqlite3* db) {
  auto stmt = Statement::prepare(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::expected<bool, SqlError> row = stmt ? stmt->step() : std::unexpected(stmt.error());
  if (!row) {
    write_stderr_line(
        fmt::format("[migrations] could not checkpoint the WAL after retiring the OAuth credentials: {}. The rows are "
                    "deleted; their bytes are overwritten at the next checkpoint.",
                    row.error().message));
  }
}

}  // namespace

std::expected<void, SqlError> run_migrations(sqlite3* db) { return run_migrations(db, MIGRATIONS); }

std::expected<void, SqlError> run_migrations(sqlite3* db, std::span<const Migration> steps) {
  if (auto created = exec_batch(db, kCreateVersionTable); !created) return created;
  const auto current = query_int64(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!current) return std::unexpected(current.error());

  bool credential_step_applied = false;
  for (const Migration& migration : steps) {
    if (migration.version <= *current) continue;
    if (auto begun = exec_batch(db, "BEGIN DEFERRED"); !begun) return begun;

    std::expected<void, SqlError> outcome = migration.step(db);
    if (outcome) outcome = record_version(db, migration.version);
    if (outcome) outcome = exec_batch(db, "COMMIT");
    if (!outcome) {
      // SQLite may already have rolled back on its own (for example after a full disk).
      if (sqlite3_get_autocommit(db) == 0) (void)exec_batch(db, "ROLLBACK");
      return outcome;
    }
    if (migration.version == kCredentialStepVersion) credential_step_applied = true;
  }

  if (credential_step_applied) checkpoint_after_credential_step(db);
  return {};
}

}  // namespace palisor::db::migrations

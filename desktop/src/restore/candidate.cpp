/*
 * Turns a staged backup into a database file that is ready to be installed. The staged bytes are
 * copied into a new file and hashed on the way, and the file's identity is noted while its handle
 * is still open. SQLite then works on that file: a passphrase backup is encrypted anew, and the
 * migrations run between two rounds of checks. After the connection is closed the file is opened
 * once more and must have the noted identity, and that handle goes to the caller.
 */
#include "restore/candidate.hpp"

#include "core/io_ports.hpp"
#include "db/custody.hpp"
#include "db/durable_data.hpp"
#include "db/key_slot.hpp"
#include "db/migrations.hpp"
#include "restore/historical_schema.hpp"
#include "restore/reference_schema.hpp"
#include "snapshots/snapshot_files.hpp"

#include <fmt/format.h>

#include <optional>

namespace palisor::restore {
namespace {

using Result = std::expected<RestoreCandidate, std::string>;

// An empty schema_version table counts as version 0 through COALESCE, while a failed query gives
// nothing, so the caller can tell a database without recorded migrations from an unreadable one.
std::optional<std::int64_t> schema_version_of(sqlite3* db) {
  auto version = db::query_int64(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!version) return std::nullopt;
  return *version;
}

// Defensive mode forbids writable_schema, which one migration step needs to rewrite a table
// definition; it is lifted only for the migration run, after the schema has been proved to be
// exactly the program's own at the candidate's version. The schema stays untrusted throughout.
std::expected<void, db::SqlError> migrate_trusted_schema(sqlite3* db) {
  int applied = -1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, &applied);
  auto migrated = db::migrations::run_migrations(db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied);
  // A failed migration keeps its own error. After a successful one SQLite must have reported
  // defensive mode as 1; if the second call did not take effect, the 0 of the first or the initial
  // -1 is still there and the run fails.
  if (migrated && applied != 1) {
    return std::unexpected(db::SqlError{db::SqlError::Kind::Interface, SQLITE_ERROR, "defensive mode could not be restored"});
  }
  return migrated;
}

// Steps after the open, on the candidate's connection.
std::expected<void, std::string> verify_open_candidate(db::Connection& connection, const db::SecretText* passphrase) {
  sqlite3* db = connection.handle();
  // A backup opened by passphrase is encrypted under that passphrase, but the installed database
  // is later opened with this computer's key, so the pages are rewritten under the installed key
  // first. With a null passphrase the file was already opened with that key.
  if (passphrase != nullptr) {
    std::optional<db::DatabaseKey> key = db::installed_database_key();
    if (!key) return std::unexpected("No database key is available to re-encrypt the restore candidate.");
    const db::SecretText literal = db::raw_key_literal(*key);
    const int rc = sqlite3_rekey_v2(db, "main", literal.data(), static_cast<int>(literal.size()));
    if (rc != SQLITE_OK) {
      return std::unexpected(fmt::format("Cannot re-encrypt the restore candidate with this computer's key: {}",
                                         db::SqlError::from_sqlite(db, rc).message));
    }
  }
  if (auto configured = connection.execute_batch("PRAGMA foreign_keys = ON;"); !configured) {
    return std::unexpected(fmt::format("Failed to configure restore candidate: {}", configured.error().message));
  }
  const std::optional<std::int64_t> before = schema_version_of(db);
  if (!before) return std::unexpected("Could not read the restore candidate's schema version");

  // Before anything writes to the candidate: every definition must be one the program's history
  // wrote at its version.
  if (auto own = refuse_definitions_not_written_at(db, *before); !own) return own;

  // Captured between the schema check and the migration, so it describes the records as the backup
  // held them. Taken any later, a record lost by a migration would be missing from both sides of
  // the comparison.
  auto evidence = db::durable_data::capture_durable_evidence(db);
  if (!evidence) {
    return std::unexpected(fmt::format("Could not capture durable-data evidence from restore candidate: {}", evidence.error()));
  }
  if (auto migrated = migrate_trusted_schema(db); !migrated) {
    return std::unexpected(fmt::format("Failed to run migrations on restored database: {}", migrated.error().message));
  }
  const std::int64_t after = schema_version_of(db).value_or(db::migrations::kLatestSchemaVersion);
  if (auto violation = db::durable_data::verify_durable_evidence(*evidence, db, *before, after)) {
    return std::unexpected(fmt::format(
        "This backup could not be upgraded to the current version of Palisor without losing or changing protected "
        "records (table {}, invariant {}), so the restore was stopped. Your current database has NOT been changed "
        "\u2014 it is exactly as it was. Please contact support with this message and keep the backup file.",
        violation->table, db::durable_data::invariant_name(violation->invariant)));
  }
  for (const auto& entry : db::durable_data::durable_table_inventory()) {
    if (!entry.is_protected) continue;
    auto exists = db::durable_data::durable_table_exists(db, entry.table);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      return std::unexpected(fmt::format(
          "This backup is missing the '{}' table required at the current schema version, so the restore was stopped. "
          "Your current database has NOT been changed. The backup file may be corrupt or incomplete.",
          entry.table));
    }
  }
  if (auto matches = verify_against_reference_schema(db); !matches) return std::unexpected(std::move(matches.error()));
  // The same comparison as before the migration, now at the new version. A backup that came in at
  // version 40 is held first against the schemas of 40 and here against those of the version it
  // was raised to.
  if (auto own = refuse_definitions_not_written_at(db, after); !own) return own;
  auto integrity = db::query_text(db, "PRAGMA integrity_check");
  if (!integrity) return std::unexpected(fmt::format("Failed to verify migrated restore candidate: {}", integrity.error().message));
  if (*integrity != "ok") return std::unexpected(fmt::format("Migrated restore candidate failed integrity check: {}", *integrity));
  auto check = connection.prepare("PRAGMA foreign_key_check");
  if (!check) return std::unexpected(fmt::format("Failed to prepare foreign-key check: {}", check.error().message));
  auto row = check->step();
  if (!row) return std::unexpected(fmt::format("Foreign-key check failed: {}", row.error().message));
  if (*row) {
    return std::unexpected(
        "This backup has foreign-key violations after migration, so the restore was stopped. Your current database "
        "has NOT been changed.");
  }
  return {};
}

}  // namespace

Result build_restore_candidate(RestoreStaging& staging, const std::filesystem::path& candidate_path,
                               const db::SecretText* passphrase, const std::stop_token& stop) {
  fs::FsOps& fs = staging.files();
  snapshots::remove_file_quietly(candidate_path, fs);
  // SQLite would take a -wal or -journal file left beside the new candidate as belonging to it and
  // could replay its pages, so the build ends if any of the four paths still exists.
  if (auto gone = check_leftovers_gone({candidate_path, with_suffix(candidate_path, "-wal"),
                                        with_suffix(candidate_path, "-shm"), with_suffix(candidate_path, "-journal")},
                                       fs);
      !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  // SQLite opens a zero-length file as a new, empty database, so an empty backup has to be refused
  // before it gets that far.
  if (staging.size() == 0) return std::unexpected("Backup file is empty.");
  if (!staging.is_open()) return std::unexpected("Restore staging file is closed");

  FileIdentity identity;
  {
    fs::OpenOptions options;
    options.read = true;
    options.write = true;
    options.create = true;
    options.exclusive = true;
    options.follow_links = false;
    options.mode = 0600;
    auto created = fs.open(candidate_path, options);
    if (!created) return std::unexpected(fmt::format("Failed to create restore candidate: {}", os_error_text(created.error())));
    auto digest = hashed_copy(fs, staging.handle(), &*created, staging.size(), stop);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The digest covers the bytes just copied, so a staging file edited since the preview is
    // caught here even if its size is the same.
    if (*digest != staging.digest()) {
      (void)fs.close(*created);
      snapshots::remove_file_quietly(candidate_path, fs);
      return std::unexpected("The staged restore source contents changed after preview.");
    }
    if (auto synced = fs.sync_file(*created); !synced) {
      return std::unexpected(fmt::format("Failed to sync restore candidate: {}", os_error_text(synced.error())));
    }
    // Taken from the open handle and not from the path, so it names the very file that was
    // written. It is compared again after SQLite has finished.
    auto taken = file_identity(*created, fs);
    if (!taken) return std::unexpected(std::move(taken.error()));
    identity = *taken;
    (void)fs.close(*created);
  }

  {
    const db::KeySource key =
        passphrase != nullptr ? db::KeySource::passphrase(passphrase->view()) : db::KeySource::installed();
    auto opened = db::open_keyed_connection(candidate_path, db::OpenMode::UntrustedExisting, key, fs);
    if (!opened) return std::unexpected(fmt::format("Cannot open the restore candidate: {}", db::open_error_message(opened.error())));
    if (auto verified = verify_open_candidate(*opened, passphrase); !verified) return std::unexpected(std::move(verified.error()));
    if (auto closed = opened->close(); !closed) {
      return std::unexpected(fmt::format("Failed to close the restore candidate: {}", closed.error().message));
    }
  }

  fs::OpenOptions reopen;
  reopen.read = true;
  reopen.write = true;
  reopen.create = false;
  reopen.follow_links = false;
  auto handle = fs.open(candidate_path, reopen);
  if (!handle) return std::unexpected(fmt::format("Failed to reopen restore candidate: {}", os_error_text(handle.error())));
  auto reopened_identity = file_identity(*handle, fs);
  if (!reopened_identity) return std::unexpected(std::move(reopened_identity.error()));
  // Re-keying and migrating write into the same file, so its identity must be as before. A
  // difference means another file now lies at the path, one that none of the checks above has
  // seen.
  if (*reopened_identity != identity) {
    (void)fs.close(*handle);
    return std::unexpected("The restore candidate changed unexpectedly and was not installed.");
  }
  return RestoreCandidate{identity, std::move(*handle)};
}

}  // namespace palisor::restore

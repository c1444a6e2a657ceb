// Opening the databases at start-up: key, main database, leftovers, the protection around the
// migrations and the demonstration database. Called on the main thread by the set-up step before
// any window exists (and later by the recovery window's restore); blocks on disk and key store.
#pragma once

#include "db/state.hpp"
#include "platform/credentials/credential_store.hpp"
#include "snapshots/snapshot_io.hpp"
#include "startup/startup_failure.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace palisor::startup {

inline constexpr std::string_view kMainDatabaseName = "palisor.db";
inline constexpr std::string_view kDemoDatabaseName = "palisor_demo.db";

// A start that cannot go on safely: why, and the instance lock handed back so it stays held.
struct OpenDatabaseFailure {
  StartupFailure failure;
  db::InstanceLockHandle instance_lock;
};

// Opens both databases of `data_dir` and answers the DbState holding them and the instance lock,
// or the start-up failure together with the lock. Diagnostics go to standard error.
std::expected<std::shared_ptr<db::DbState>, OpenDatabaseFailure> open_database(
    const std::filesystem::path& data_dir, db::InstanceLockHandle instance_lock, credentials::CredentialStore& store,
    const snapshots::SnapshotIo& io = {});

// The highest recorded schema version (0 without the schema_version table), or nothing when the
// catalog or the table cannot be read.
std::optional<std::int64_t> read_schema_version(sqlite3* db);

// The row count of students (sessions = false) or sessions, or nothing on any failure.
std::optional<std::int64_t> count_protected_rows(sqlite3* db, bool sessions);

// Whether the name is a leftover private copy of a restore source: ".palisor-restore-source-",
// 16 characters of 0-9 or a-f, and optionally "-wal", "-shm" or "-journal".
bool is_restore_source_leftover(std::string_view name);

}  // namespace palisor::startup

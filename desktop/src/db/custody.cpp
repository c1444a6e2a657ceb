#include "db/custody.hpp"

#include "core/logging.hpp"
#include "db/key_slot.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::db {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::db::custody";
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kProofQuery = "SELECT count(*) FROM sqlite_master";
constexpr const char* kLiveSettings = "PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;";
// Every database file holds students' data: the owner's alone. SQLite gives its journal, WAL and
// shared-memory files the permissions of the database file.
constexpr mode_t kDatabaseFileMode = 0600;

std::string_view mode_name(OpenMode mode) {
  switch (mode) {
    case OpenMode::Live: return "live";
    case OpenMode::ReadOnly: return "read-only";
    case OpenMode::CreateNew: return "create-new";
    case OpenMode::Existing: return "existing";
    case OpenMode::UntrustedReadOnly: return "untrusted read-only";
    case OpenMode::UntrustedExisting: return "untrusted existing";
  }
  return "unknown";
}

// SQLite never creates a database file: prepare_file does, owner-only, so no flag carries CREATE.
int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly:
    case OpenMode::UntrustedReadOnly:
      return SQLITE_OPEN_READONLY;
    case OpenMode::Live:
    case OpenMode::CreateNew:
    case OpenMode::Existing:
    case OpenMode::UntrustedExisting:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  }
  return 0;
}

DbError sqlite_failure(DbError::Kind kind, const SqlError& error) { return DbError{kind, error.message, error.code}; }

// Creates the empty database file exclusively with the owner's permissions only (it will hold
// students' data); SQLite opens it next.
fs::FsResult<void> create_database_file(const std::filesystem::path& path, fs::FsOps& files) {
  fs::OpenOptions options;
  options.exclusive = true;
  options.follow_links = false;
  options.mode = kDatabaseFileMode;
  auto file = files.open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  (void)files.close(*file);  // the empty file stays
  return {};
}

// Step 1 of an open: the file handling of the mode. Answers whether this open creates the file.
std::expected<bool, DbError> prepare_file(const std::filesystem::path& path, OpenMode mode, fs::FsOps& files) {
  switch (mode) {
    case OpenMode::Live: {
      const std::filesystem::path parent = path.parent_path();
      if (!parent.empty()) {
        if (auto made = files.create_folders(parent); !made) {
          return std::unexpected(DbError{DbError::Kind::CreateDir, made.error().message});
        }
      }
      auto metadata = files.metadata(path);
      if (metadata) return false;
      // Only a metadata read that says "no such file" makes the file ours; after any other failure
      // of the read a file this open creates is still left alone on a failed key. A failed create
      // leaves the rest to SQLite's open: a file that appeared meanwhile opens like any existing
      // one (not as this open's), and one that could not be made fails as a missing file does.
      const bool absent = metadata.error().error_number() == ENOENT;
      return create_database_file(path, files).has_value() && absent;
    }
    case OpenMode::CreateNew: {
      if (auto created = create_database_file(path, files); !created) {
        if (created.error().error_number() == EEXIST) {
          return std::unexpected(DbError{DbError::Kind::AlreadyExists, path.string()});
        }
        return std::unexpected(DbError{DbError::Kind::Io, created.error().message});
      }
      return true;
    }
    case OpenMode::ReadOnly:
    case OpenMode::Existing:
    case OpenMode::UntrustedReadOnly:
    case OpenMode::UntrustedExisting:
      return false;
  }
  return false;
}

// Steps 3 to 7: pin, key, prove. The key text lives only inside this function and is zeroed on
// every way out of it.
std::expected<void, DbError> apply_and_prove_key(Connection& connection, const KeySource& key) {
  if (const auto& pin = pin_cipher_defaults(); !pin) {
    return std::unexpected(DbError{DbError::Kind::Unlock, pin.error(), SQLITE_MISUSE});
  }
  {
    SecretText key_text;
    if (const DatabaseKey* raw = key.raw_key()) {
      key_text = raw_key_literal(*raw);
    } else if (const SecretText* passphrase = key.passphrase_text()) {
      key_text = SecretText(passphrase->view());
    } else {
      std::optional<DatabaseKey> installed = installed_database_key();
      if (!installed) return std::unexpected(DbError{DbError::Kind::NoKey, {}});
      key_text = raw_key_literal(*installed);
    }
    // The key API has the effect of PRAGMA key with this text, without the key entering SQL text.
    const int rc = sqlite3_key_v2(connection.handle(), "main", key_text.data(), static_cast<int>(key_text.size()));
    if (rc != SQLITE_OK) {
      return std::unexpected(sqlite_failure(DbError::Kind::Unlock, SqlError::from_sqlite(connection.handle(), rc)));
    }
  }
  auto proof = connection.prepare(kProofQuery);
  if (!proof) return std::unexpected(sqlite_failure(DbError::Kind::Unlock, proof.error()));
  auto row = proof->step();
  if (!row) return std::unexpected(sqlite_failure(DbError::Kind::Unlock, row.error()));
  if (!*row) return std::unexpected(DbError{DbError::Kind::Unlock, "Query returned no rows", SQLITE_ERROR});
  return {};
}

// Turns on SQLite's defensive mode and marks the schema untrusted; extension loading is compiled out.
std::expected<void, DbError> harden_untrusted(sqlite3* db) {
  for (const int option : {SQLITE_DBCONFIG_DEFENSIVE, SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
    const int value = option == SQLITE_DBCONFIG_DEFENSIVE ? 1 : 0;
    int applied = -1;
    const int rc = sqlite3_db_config(db, option, value, &applied);
    if (rc != SQLITE_OK || applied != value) {
      return std::unexpected(DbError{DbError::Kind::Configure, sqlite3_errstr(rc), rc == SQLITE_OK ? SQLITE_ERROR : rc});
    }
  }
  return {};
}

}  // namespace

std::string open_error_message(const DbError& error) {
  switch (error.kind) {
    case DbError::Kind::CreateDir: return fmt::format("Failed to create database directory: {}", error.text);
    case DbError::Kind::AlreadyExists: return fmt::format("{} already exists", error.text);
    case DbError::Kind::Io:
    case DbError::Kind::Open: return error.text;
    case DbError::Kind::Configure: return fmt::format("Failed to configure database: {}", error.text);
    case DbError::Kind::NoKey: return "No database key is available";
    case DbError::Kind::Unlock: return fmt::format("Failed to unlock database: {}", error.text);
  }
  return error.text;
}

std::string wrap_open_error(const DbError& error, const std::filesystem::path& path) {
  if (error.kind == DbError::Kind::Open) return fmt::format("Failed to open database at {}: {}", path.string(), error.text);
  return open_error_message(error);
}

const std::expected<void, std::string>& pin_cipher_defaults() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    Connection connection(db);  // closes the handle on every path, also after a failed open
    if (rc != SQLITE_OK) {
      result = std::unexpected(SqlError::from_sqlite(db, rc).message);
      return;
    }
    if (auto pinned = connection.execute_batch("PRAGMA cipher_default_compatibility = 4"); !pinned) {
      result = std::unexpected(fmt::format("cannot pin SQLCipher defaults: {}", pinned.error().message));
    }
  });
  return result;
}

std::expected<Connection, DbError> open_keyed_connection(const std::filesystem::path& path, OpenMode mode,
                                                          const KeySource& key, fs::FsOps& files) {
  auto fail = [&](DbError error) -> std::expected<Connection, DbError> {
    logging::debug(kLogTarget, "[db] {} open of {} failed: {}", mode_name(mode), path.string(), open_error_message(error));
    return std::unexpected(std::move(error));
  };

  auto creates_file = prepare_file(path, mode, files);
  if (!creates_file) return fail(std::move(creates_file.error()));

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, open_flags(mode), nullptr);
  Connection connection(db);
  if (rc != SQLITE_OK) return fail(sqlite_failure(DbError::Kind::Open, SqlError::from_sqlite(db, rc)));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (mode == OpenMode::UntrustedReadOnly || mode == OpenMode::UntrustedExisting) {
    // A file from outside may carry a schema built to attack its reader (views or triggers calling
    // functions with side effects, a damaged schema made to be written): defensive mode and an
    // untrusted schema from the very first read, the key's proof query included.
    if (auto hardened = harden_untrusted(db); !hardened) return fail(std::move(hardened.error()));
  }

  if (auto keyed = apply_and_prove_key(connection, key); !keyed) {
    (void)connection.close();  // no statement of it is held
    if (*creates_file) (void)files.remove(path);  // a failed removal is ignored
    return fail(std::move(keyed.error()));
  }

  if (mode == OpenMode::Live) {
    if (auto configured = connection.execute_batch(kLiveSettings); !configured) {
      return fail(sqlite_failure(DbError::Kind::Configure, configured.error()));
    }
  }
  logging::debug(kLogTarget, "[db] opened {} ({})", path.string(), mode_name(mode));
  return connection;
}

}  // namespace palisor::db

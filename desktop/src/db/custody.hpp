// The keyed connection: the one routine with which the program opens any database file (the live
// databases, snapshots, backups, restore candidates), applies its key, proves that the key fits
// and, for the live databases, turns on foreign keys and the write-ahead journal.
// Callable from any thread; it blocks on the file system and on SQLite.
#pragma once

#include "db/connection.hpp"
#include "db/database_key.hpp"
#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::db {

// How a file is opened (the numeric values are those of this order).
enum class OpenMode {
  Live,       // the main and demonstration databases: creates missing folders and a missing file,
              // read-write, foreign keys and WAL; a file this open created is removed again when the
              // key fails
  ReadOnly,   // inspection of snapshot and backup files
  CreateNew,  // new snapshot copies: the file is created exclusively and removed again when the key fails
  Existing,   // files another step created: read-write, never created
  UntrustedReadOnly,  // a file the user supplied (a backup to restore): read-only, and before the
                      // first read SQLite's defensive mode on and the schema untrusted
  UntrustedExisting,  // a restore candidate built from such a file: read-write, never created, and
                      // hardened like UntrustedReadOnly before the first read
};

// Which key an open applies.
class KeySource {
 public:
  // This computer's database key, as held in the installed-key slot.
  static KeySource installed() { return KeySource(); }
  // A raw 32-byte key.
  static KeySource raw(const DatabaseKey& key) { return KeySource(Value(std::in_place_type<DatabaseKey>, key)); }
  // A passphrase, applied unchanged (SQLCipher derives the encryption key from it).
  static KeySource passphrase(std::string_view text) {
    return KeySource(Value(std::in_place_type<SecretText>, SecretText(text)));
  }

  KeySource() = default;
  KeySource(KeySource&&) noexcept = default;
  KeySource& operator=(KeySource&&) noexcept = default;

  // Which key this source names: the installed one, a raw key, or a passphrase.
  bool is_installed() const { return std::holds_alternative<std::monostate>(value_); }
  const DatabaseKey* raw_key() const { return std::get_if<DatabaseKey>(&value_); }
  const SecretText* passphrase_text() const { return std::get_if<SecretText>(&value_); }

 private:
  using Value = std::variant<std::monostate, DatabaseKey, SecretText>;
  explicit KeySource(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The failure of open_keyed_connection.
struct DbError {
  enum class Kind {
    CreateDir,      // the parent folder could not be created (text: the file-system error)
    AlreadyExists,  // CreateNew found the path taken (text: the path)
    Io,             // CreateNew could not create the file (text: the file-system error)
    Open,           // SQLite could not open the file
    Configure,      // foreign keys or the journal mode could not be set
    NoKey,          // no key was named and none is installed
    Unlock,         // the key could not be applied or does not fit the file
  };

  Kind kind;
  std::string text;     // the carried error's (or path's) text; empty for NoKey
  int sqlite_code = 0;  // the carried SQLite result code (Open, Configure, Unlock), else 0

  // The primary SQLite result code carried, for callers that tell a damaged file from a wrong key.
  int sqlite_primary_code() const { return sqlite_code & 0xff; }
};

// The display text of an open failure.
std::string open_error_message(const DbError& error);

// The text callers show for an open failure of the file at `path`: an Open failure names the path,
// any other failure is its display text.
std::string wrap_open_error(const DbError& error, const std::filesystem::path& path);

// Sets SQLCipher's defaults to compatibility 4 once per process, on a private in-memory
// connection; every later call answers the first call's result at once.
const std::expected<void, std::string>& pin_cipher_defaults();

// Opens the file at `path` in `mode`, applies `key`, proves it with a query of the schema table
// and, for Live, runs "PRAGMA foreign_keys = ON;" and "PRAGMA journal_mode = WAL;". Every
// connection waits up to 5000 ms on a busy database. A file that Live or CreateNew creates is
// created by this routine with mode 0600 before SQLite opens it; SQLite itself never creates one. A failed key closes the connection and
// removes the file when this open created it (CreateNew, or Live on a path whose metadata read
// said it did not exist). Folder creation, the metadata read, the exclusive create and the removal
// go through `files`.
std::expected<Connection, DbError> open_keyed_connection(const std::filesystem::path& path, OpenMode mode,
                                                          const KeySource& key, fs::FsOps& files = fs::real_fs());

}  // namespace palisor::db

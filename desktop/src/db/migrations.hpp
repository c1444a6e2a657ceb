// The numbered schema migrations and their runner: brings one open database (keyed file, plain
// file or in-memory) to the latest schema version, each step in a transaction of its own together
// with its version row. The caller holds the connection exclusively for the call; any thread.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "db/statements.hpp"

namespace palisor::db::migrations {

// The version of the last step; databases at this version need no migration.
inline constexpr std::int64_t kLatestSchemaVersion = 57;

// One step: runs inside the runner's transaction and never begins, commits or rolls back itself.
using Step = std::expected<void, SqlError> (*)(sqlite3* db);

struct Migration {
  std::int64_t version;
  Step step;
};

// The compiled-in steps 1 to 57, in ascending order.
extern const std::array<Migration, 57> MIGRATIONS;

// Applies every step of MIGRATIONS above the recorded version; answers the error that stopped it.
std::expected<void, SqlError> run_migrations(sqlite3* db);

// The same runner over another table of steps (ascending versions); tests use it to inject steps.
std::expected<void, SqlError> run_migrations(sqlite3* db, std::span<const Migration> steps);

// The selection of the retired e-mail and calendar OAuth settings on the column (or expression)
// `column`: the six fixed keys and the two refresh-token patterns.
std::string retired_credential_predicate(std::string_view column);

// Whether text is exactly one JSON value (white space may surround it), by the program's parser.
bool is_single_json_value(std::string_view text);

// Step 15: creates the rooms table and moves the rooms kept in settings into it.
std::expected<void, SqlError> migrate_rooms_from_settings(sqlite3* db);
// Step 28: turns secure deletion on and deletes the retired credential settings.
std::expected<void, SqlError> retire_oauth_credentials_step(sqlite3* db);
// Step 43: retires the session method NARRATIVE in favour of ANECDOTAL, check included.
std::expected<void, SqlError> anecdotal_method_step(sqlite3* db);
// Step 49: clears pronoun texts that are not one of the three offered choices.
std::expected<void, SqlError> reset_unknown_pronouns_step(sqlite3* db);

}  // namespace palisor::db::migrations

// Helpers of the migration tests: plain SQLite connections, running the first N steps, loading the
// legacy fixture SQL, and reading schemas and rows back as text. Test thread only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "test_files.hpp"

namespace palisor::testing {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;

// A plain (unencrypted) connection to a file, or to a private in-memory database for ":memory:",
// with foreign keys on like the program's live connections.
Db open_plain(const std::string& path);

// Runs the batch; fails the current test with SQLite's message when it fails.
void exec(sqlite3* db, const std::string& sql);

// The rows of a query, each row's columns joined by '|' (NULL written as "NULL").
std::vector<std::string> rows(sqlite3* db, const std::string& sql);

// The single value of a query, as text.
std::string value(sqlite3* db, const std::string& sql);

// The highest recorded version, 0 without the table.
std::int64_t recorded_version(sqlite3* db);

// Runs the runner over the first `count` steps of the program's table.
void migrate_to(sqlite3* db, std::int64_t version);

// The program's steps with one entry replaced.
std::vector<db::migrations::Migration> steps_with(std::int64_t version, db::migrations::Step step);

// Tables, columns, foreign keys and indexes of the main database, one line each, in name order.
std::string schema_dump(sqlite3* db);

}  // namespace palisor::testing

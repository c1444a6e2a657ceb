// The comparison of a restore candidate with a reference schema that the program's own migrations
// build fresh in memory: the protected tables' columns (by storage affinity), primary keys and
// foreign keys. Only reads the candidate; any thread, on the caller's connection.
#pragma once

#include "db/connection.hpp"
#include "db/migrations.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace palisor::restore {

// One row of PRAGMA table_info.
struct ColumnInfo {
  std::string name;
  std::string declared_type;  // empty when no type was declared
  std::int64_t pk_position = 0;
};

// One row of PRAGMA foreign_key_list: referenced table, local column, referenced column.
struct ForeignKeyRef {
  std::string table;
  std::string from;
  std::string to;
  auto operator<=>(const ForeignKeyRef&) const = default;
};

std::expected<std::vector<ColumnInfo>, std::string> table_columns(sqlite3* db, std::string_view table);
std::vector<std::string> primary_key_columns(const std::vector<ColumnInfo>& columns);
std::expected<std::set<ForeignKeyRef>, std::string> foreign_keys(sqlite3* db, std::string_view table);
// "INTEGER", "TEXT", "BLOB", "REAL" or "NUMERIC" by SQLite's affinity rules.
std::string_view column_affinity(std::string_view declared_type);

// "This backup's '{table}' table {detail}, so the restore was stopped. …": a table's refusal.
std::string schema_refusal(std::string_view table, std::string_view detail);
// The text with its ASCII letters in upper case (declared types and SQL words compare this way).
std::string upper_ascii(std::string_view text);

// The program's migration steps up to and including `version`.
std::span<const db::migrations::Migration> migrations_through(std::int64_t version);

// A fresh in-memory database migrated to `version` (the latest by default); answers
// "could not build the reference schema for verification: {}".
std::expected<db::Connection, std::string> build_reference_schema(std::int64_t version = INT64_MAX);

// The protected tables' columns, primary keys and foreign keys against a freshly migrated
// reference; answers the first difference as the user-facing refusal.
std::expected<void, std::string> verify_against_reference_schema(sqlite3* candidate);

}  // namespace palisor::restore

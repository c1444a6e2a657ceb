#include "restore/reference_schema.hpp"

#include "db/durable_data.hpp"
#include "db/migrations.hpp"
#include "db/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace palisor::restore {

// The detail continues the sentence after the table's name, so it has to start with a verb: "is
// missing the 'id' column" reads as "table is missing the 'id' column, so the restore was
// stopped".
std::string schema_refusal(std::string_view table, std::string_view detail) {
  return fmt::format(
      "This backup's '{}' table {}, so the restore was stopped. Your current database has NOT been changed. The "
      "backup file may be corrupt or tampered with.",
      table, detail);
}

// Shifts only the bytes a to z, so the result does not depend on the locale and the bytes of
// non-ASCII characters pass through unchanged.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The first match wins, so the order of the tests is part of the rule: "FLOATING POINT" gives
// INTEGER because "POINT" contains "INT", before "FLOA" is looked for. "VARCHAR(20)" gives TEXT,
// and "DECIMAL(10,2)" matches nothing and falls through to NUMERIC.
std::string_view column_affinity(std::string_view declared_type) {
  const std::string upper = upper_ascii(declared_type);
  auto has = [&upper](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (has("BLOB") || upper.empty()) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

std::expected<std::vector<ColumnInfo>, std::string> table_columns(sqlite3* db, std::string_view table) {
  auto failed = [table](std::string_view error) {
    return std::unexpected(fmt::format("could not inspect table {} for schema verification: {}", table, error));
  };
  // The name becomes part of the SQL text, hence the quoting. SQLite answers an unknown table with
  // no rows instead of an error, so a missing table comes back as an empty vector.
  auto statement = db::Statement::prepare(db, fmt::format("PRAGMA table_info({})", db::durable_data::quote_identifier(table)));
  if (!statement) return failed(statement.error().message);
  std::vector<ColumnInfo> columns;
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error().message);
    if (!*row) break;
    auto name = statement->stored_text(1);
    auto type = statement->optional_text(2);
    // Zero for a column outside the primary key, otherwise its position in the key counted from 1.
    auto pk = statement->int64(5);
    if (!name) return failed(name.error().message);
    if (!type) return failed(type.error().message);
    if (!pk) return failed(pk.error().message);
    columns.push_back(ColumnInfo{std::move(*name), type->value_or(""), *pk});
  }
  return columns;
}

// Puts the key columns in key order, not declaration order: a at position 2, b at 1 and c at 0
// give {b, a}. PRIMARY KEY (a, b) and PRIMARY KEY (b, a) therefore compare as different.
std::vector<std::string> primary_key_columns(const std::vector<ColumnInfo>& columns) {
  std::vector<const ColumnInfo*> keyed;
  for (const ColumnInfo& column : columns) {
    if (column.pk_position > 0) keyed.push_back(&column);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const ColumnInfo* a, const ColumnInfo* b) { return a->pk_position < b->pk_position; });
  std::vector<std::string> names;
  for (const ColumnInfo* column : keyed) names.push_back(column->name);
  return names;
}

std::expected<std::set<ForeignKeyRef>, std::string> foreign_keys(sqlite3* db, std::string_view table) {
  auto failed = [table](std::string_view error) {
    return std::unexpected(fmt::format("could not inspect foreign keys on table {} for schema verification: {}", table, error));
  };
  auto statement = db::Statement::prepare(db, fmt::format("PRAGMA foreign_key_list({})", db::durable_data::quote_identifier(table)));
  if (!statement) return failed(statement.error().message);
  // A set makes the comparison independent of the order in which SQLite lists the keys, and
  // repeated declarations of one reference collapse.
  std::set<ForeignKeyRef> keys;
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error().message);
    if (!*row) break;
    ForeignKeyRef key;
    // Must run before to_text, whose fallback would turn an unreadable value into an empty string.
    // The referenced column is NULL when a constraint names only the parent table, and that ends
    // here as an inspection error.
    for (int column = 2; column <= 4; ++column) {
      if (sqlite3_column_type(statement->handle(), column) != SQLITE_TEXT) return failed("a value is not text");
    }
    auto to_text = [&](int column) { return statement->stored_text(column).value_or(""); };
    keys.insert(ForeignKeyRef{to_text(2), to_text(3), to_text(4)});
  }
  return keys;
}

std::span<const db::migrations::Migration> migrations_through(std::int64_t version) {
  const auto& all = db::migrations::MIGRATIONS;
  // Relies on the steps being in ascending version order. With versions 1, 2, 3, 4 and a request
  // for 2, the search stops at 3 and the span holds 1 and 2; with INT64_MAX nothing is greater and
  // the span covers the whole list.
  const auto last = std::find_if(all.begin(), all.end(), [version](const auto& step) { return step.version > version; });
  return {all.begin(), last};
}

std::expected<db::Connection, std::string> build_reference_schema(std::int64_t version) {
  auto failed = [](std::string_view error) {
    return std::unexpected(fmt::format("could not build the reference schema for verification: {}", error));
  };
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Wrapped before rc is checked, because sqlite3_open_v2 usually yields a handle even when it
  // fails, and the error text is read from it.
  db::Connection reference(handle);
  if (rc != SQLITE_OK) return failed(db::SqlError::from_sqlite(handle, rc).message);
  if (auto migrated = db::migrations::run_migrations(reference.handle(), migrations_through(version)); !migrated) {
    return failed(migrated.error().message);
  }
  return reference;
}

std::expected<void, std::string> verify_against_reference_schema(sqlite3* candidate) {
  auto reference = build_reference_schema();
  if (!reference) return std::unexpected(std::move(reference.error()));
  sqlite3* ref = reference->handle();
  for (const auto& entry : db::durable_data::durable_table_inventory()) {
    if (!entry.is_protected || entry.table == "schema_version") continue;
    auto expected = table_columns(ref, entry.table);
    if (!expected) return std::unexpected(std::move(expected.error()));
    auto actual = table_columns(candidate, entry.table);
    if (!actual) return std::unexpected(std::move(actual.error()));
    // Looking columns up by name makes their order irrelevant and lets additional candidate
    // columns pass. The pointers refer into *actual, which must stay unchanged while the map is
    // used.
    std::map<std::string, const ColumnInfo*> by_name;
    for (const ColumnInfo& column : *actual) by_name.emplace(column.name, &column);
    for (const ColumnInfo& column : *expected) {
      const auto found = by_name.find(column.name);
      if (found == by_name.end()) return std::unexpected(schema_refusal(entry.table, fmt::format("is missing the '{}' column", column.name)));
      // Affinities are compared instead of the declared words, so VARCHAR(50) against TEXT passes
      // while INTEGER against TEXT is refused.
      if (column_affinity(found->second->declared_type) != column_affinity(column.declared_type)) {
        return std::unexpected(schema_refusal(
            entry.table, fmt::format("declares the '{}' column with a different storage type than expected", column.name)));
      }
    }
    if (primary_key_columns(*expected) != primary_key_columns(*actual)) {
      return std::unexpected(schema_refusal(entry.table, "does not have the primary key required at the current schema version"));
    }
    auto expected_keys = foreign_keys(ref, entry.table);
    if (!expected_keys) return std::unexpected(std::move(expected_keys.error()));
    auto actual_keys = foreign_keys(candidate, entry.table);
    if (!actual_keys) return std::unexpected(std::move(actual_keys.error()));
    // Checked in one direction: each reference key must exist in the candidate, but further keys
    // there are accepted.
    for (const ForeignKeyRef& key : *expected_keys) {
      if (!actual_keys->contains(key)) {
        return std::unexpected(schema_refusal(
            entry.table, fmt::format("is missing a foreign-key constraint to '{}' ({} -> {}) required at the current "
                                     "schema version",
                                     key.table, key.from, key.to)));
      }
    }
  }
  return {};
}

}  // namespace palisor::restore

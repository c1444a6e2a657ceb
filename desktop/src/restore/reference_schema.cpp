#include "restore/reference_schema.hpp"

#include "db/durable_data.hpp"
#include "db/migrations.hpp"
#include "db/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <span>

namespace palisor::restore {
namespace {

std::string refusal(std::string_view table, std::string_view detail) {
  return fmt::format(
      "This backup's '{}' table {}, so the restore was stopped. Your current database has NOT been changed. The "
      "backup file may be corrupt or tampered with.",
      table, detail);
}

std::string schema_object_refusal(std::string_view type, std::string_view name) {
  return fmt::format(
      "This backup holds a {} '{}' that Palisor does not create, so the restore was stopped. Your current database "
      "has NOT been changed. The backup file may be corrupt or tampered with.",
      type, name);
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// The bracketed expressions that follow the keywords CHECK and AS in a CREATE TABLE text, in order
// (quoted names, literals and comments skipped): the table's CHECK constraints and generated columns.
std::vector<std::string> constraint_expressions(std::string_view sql) {
  std::vector<std::string> found;
  std::size_t i = 0;
  bool keyword_pending = false;
  auto skip_quoted = [&](char close) {
    ++i;
    while (i < sql.size()) {
      if (sql[i] == close) {
        if (i + 1 < sql.size() && sql[i + 1] == close && close != ']') {
          i += 2;
          continue;
        }
        ++i;
        return;
      }
      ++i;
    }
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      skip_quoted(c);
      keyword_pending = false;
    } else if (c == '[') {
      skip_quoted(']');
      keyword_pending = false;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (is_word_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && is_word_char(sql[i])) ++i;
      const std::string word = upper_ascii(sql.substr(start, i - start));
      keyword_pending = word == "CHECK" || word == "AS";
    } else if (c == '(' && keyword_pending) {
      const std::size_t start = i;
      int depth = 0;
      while (i < sql.size()) {
        const char d = sql[i];
        if (d == '\'' || d == '"' || d == '`') {
          skip_quoted(d);
          continue;
        }
        if (d == '[') {
          skip_quoted(']');
          continue;
        }
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) {
          ++i;
          break;
        }
        ++i;
      }
      found.emplace_back(sql.substr(start, i - start));
      keyword_pending = false;
    } else {
      if (std::isspace(static_cast<unsigned char>(c)) == 0) keyword_pending = false;
      ++i;
    }
  }
  return found;
}

// One schema entry of the main database.
struct SchemaEntry {
  std::string type;
  std::string name;
  std::string table;
  std::optional<std::string> sql;
  auto operator<=>(const SchemaEntry&) const = default;
};

std::expected<std::vector<SchemaEntry>, std::string> schema_entries(sqlite3* db) {
  auto statement = db::Statement::prepare(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
  if (!statement) return std::unexpected(statement.error().message);
  std::vector<SchemaEntry> entries;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    auto type = statement->stored_text(0);
    auto name = statement->stored_text(1);
    auto table = statement->stored_text(2);
    auto sql = statement->optional_text(3);
    if (!type || !name || !table || !sql) return std::unexpected("unreadable schema entry");
    entries.push_back(SchemaEntry{std::move(*type), std::move(*name), std::move(*table), std::move(*sql)});
  }
  return entries;
}

// Column name -> declared default text (absent: no default), from PRAGMA table_xinfo, which also
// lists generated columns.
std::expected<std::map<std::string, std::optional<std::string>>, std::string> column_defaults(sqlite3* db,
                                                                                              std::string_view table) {
  auto statement = db::Statement::prepare(db, fmt::format("PRAGMA main.table_xinfo({})", db::durable_data::quote_identifier(table)));
  if (!statement) return std::unexpected(statement.error().message);
  std::map<std::string, std::optional<std::string>> defaults;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    auto name = statement->stored_text(1);
    auto value = statement->optional_text(4);
    if (!name || !value) return std::unexpected("unreadable column");
    defaults.emplace(std::move(*name), std::move(*value));
  }
  return defaults;
}

std::string technical(std::string_view error) {
  return fmt::format("could not inspect the restore candidate's schema: {}", error);
}

}  // namespace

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
  auto statement = db::Statement::prepare(db, fmt::format("PRAGMA table_info({})", db::durable_data::quote_identifier(table)));
  if (!statement) return failed(statement.error().message);
  std::vector<ColumnInfo> columns;
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error().message);
    if (!*row) break;
    auto name = statement->stored_text(1);
    auto type = statement->optional_text(2);
    auto pk = statement->int64(5);
    if (!name) return failed(name.error().message);
    if (!type) return failed(type.error().message);
    if (!pk) return failed(pk.error().message);
    columns.push_back(ColumnInfo{std::move(*name), type->value_or(""), *pk});
  }
  return columns;
}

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
  std::set<ForeignKeyRef> keys;
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error().message);
    if (!*row) break;
    ForeignKeyRef key;
    for (int column = 2; column <= 4; ++column) {
      if (sqlite3_column_type(statement->handle(), column) != SQLITE_TEXT) return failed("a value is not text");
    }
    auto to_text = [&](int column) { return statement->stored_text(column).value_or(""); };
    keys.insert(ForeignKeyRef{to_text(2), to_text(3), to_text(4)});
  }
  return keys;
}

std::expected<db::Connection, std::string> build_reference_schema(std::int64_t version) {
  auto failed = [](std::string_view error) {
    return std::unexpected(fmt::format("could not build the reference schema for verification: {}", error));
  };
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  db::Connection reference(handle);
  if (rc != SQLITE_OK) return failed(db::SqlError::from_sqlite(handle, rc).message);
  const auto& all = db::migrations::MIGRATIONS;
  const auto last = std::find_if(all.begin(), all.end(), [version](const auto& step) { return step.version > version; });
  const std::span<const db::migrations::Migration> steps(all.begin(), last);
  if (auto migrated = db::migrations::run_migrations(reference.handle(), steps); !migrated) {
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
    std::map<std::string, const ColumnInfo*> by_name;
    for (const ColumnInfo& column : *actual) by_name.emplace(column.name, &column);
    for (const ColumnInfo& column : *expected) {
      const auto found = by_name.find(column.name);
      if (found == by_name.end()) return std::unexpected(refusal(entry.table, fmt::format("is missing the '{}' column", column.name)));
      if (column_affinity(found->second->declared_type) != column_affinity(column.declared_type)) {
        return std::unexpected(refusal(
            entry.table, fmt::format("declares the '{}' column with a different storage type than expected", column.name)));
      }
    }
    if (primary_key_columns(*expected) != primary_key_columns(*actual)) {
      return std::unexpected(refusal(entry.table, "does not have the primary key required at the current schema version"));
    }
    auto expected_keys = foreign_keys(ref, entry.table);
    if (!expected_keys) return std::unexpected(std::move(expected_keys.error()));
    auto actual_keys = foreign_keys(candidate, entry.table);
    if (!actual_keys) return std::unexpected(std::move(actual_keys.error()));
    for (const ForeignKeyRef& key : *expected_keys) {
      if (!actual_keys->contains(key)) {
        return std::unexpected(refusal(
            entry.table, fmt::format("is missing a foreign-key constraint to '{}' ({} -> {}) required at the current "
                                     "schema version",
                                     key.table, key.from, key.to)));
      }
    }
  }
  return {};
}

std::expected<void, std::string> refuse_hostile_schema(sqlite3* candidate, sqlite3* reference) {
  auto theirs = schema_entries(candidate);
  if (!theirs) return std::unexpected(technical(theirs.error()));
  auto ours = schema_entries(reference);
  if (!ours) return std::unexpected(technical(ours.error()));
  std::set<SchemaEntry> known(ours->begin(), ours->end());
  std::map<std::string, const SchemaEntry*> known_tables;
  for (const SchemaEntry& entry : *ours) {
    if (entry.type == "table") known_tables.emplace(entry.name, &entry);
  }
  for (const SchemaEntry& entry : *theirs) {
    if (entry.type != "table") {
      // Triggers, views and indexes must be exactly the reference's: same name, table and text.
      if (!known.contains(entry)) return std::unexpected(schema_object_refusal(entry.type, entry.name));
      continue;
    }
    const auto reference_table = known_tables.find(entry.name);
    if (reference_table == known_tables.end()) continue;  // extra tables are compared no further
    if (constraint_expressions(entry.sql.value_or("")) != constraint_expressions(reference_table->second->sql.value_or(""))) {
      return std::unexpected(refusal(entry.name, "has a CHECK constraint or generated column that differs from the expected one"));
    }
    auto expected = column_defaults(reference, entry.name);
    if (!expected) return std::unexpected(technical(expected.error()));
    auto actual = column_defaults(candidate, entry.name);
    if (!actual) return std::unexpected(technical(actual.error()));
    for (const auto& [column, value] : *expected) {
      const auto found = actual->find(column);
      if (found != actual->end() && found->second != value) {
        return std::unexpected(refusal(entry.name, fmt::format("declares the '{}' column with a different default than expected", column)));
      }
    }
  }
  return {};
}

}  // namespace palisor::restore

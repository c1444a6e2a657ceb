/*
 * Opens test databases, brings them to a chosen schema version and turns query results into text
 * that tests can compare. Reading is layered: rows steps through a statement and joins the
 * columns, value takes the single row, and recorded_version and schema_dump are built on these.
 * exec and rows report SQL that is refused to the running test themselves, so callers get no
 * status to check. migrate_to hands the runner a prefix of the program's step table, while
 * steps_with hands back a copy with one step exchanged.
 */
#include "migration_fixture.hpp"

#include <gtest/gtest.h>

#include <span>
#include <sstream>

namespace palisor::testing {

Db open_plain(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  // SQLite can return a handle even when opening fails, so ownership is taken before the result
  // code is looked at.
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
  exec(db.get(), "PRAGMA foreign_keys = ON;");
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "") << "\nin: " << sql;
  sqlite3_free(error);
}

std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> out;
  // A failed prepare leaves no statement to finalize, so returning here leaks nothing. The caller
  // sees an empty result in a test already marked as failed.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << "\nin: " << sql;
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      line += text != nullptr ? text : "NULL";
    }
    out.push_back(std::move(line));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string value(sqlite3* db, const std::string& sql) {
  const auto found = rows(db, sql);
  EXPECT_EQ(found.size(), 1u) << sql;
  return found.empty() ? std::string() : found.front();
}

std::int64_t recorded_version(sqlite3* db) {
  // Looking the table up first avoids a "no such table" error, which rows would count as a test
  // failure on a new database.
  if (rows(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'").empty()) return 0;
  return std::stoll(value(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version"));
}

void migrate_to(sqlite3* db, std::int64_t version) {
  // Relies on step N standing at position N - 1: first(27) ends with step 27. Calling it again
  // with a higher version continues from the recorded one.
  const auto steps = std::span(db::migrations::MIGRATIONS).first(static_cast<std::size_t>(version));
  const auto outcome = db::migrations::run_migrations(db, steps);
  // A failed ASSERT leaves just this function; the calling test goes on.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(recorded_version(db), version);
}

std::vector<db::migrations::Migration> steps_with(std::int64_t version, db::migrations::Step step) {
  std::vector<db::migrations::Migration> steps(db::migrations::MIGRATIONS.begin(), db::migrations::MIGRATIONS.end());
  // Version 30 is index 29. at() throws for a version outside the table, including 0, which wraps
  // to a huge index.
  steps.at(static_cast<std::size_t>(version - 1)).step = step;
  return steps;
}

std::string schema_dump(sqlite3* db) {
  std::ostringstream out;
  for (const auto& table : rows(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    out << "table " << table << "\n";
    // The stored statement carries what the pragmas do not show: CHECK constraints and the
    // DEFAULT texts as written.
    for (const auto& sql : rows(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = '" + table + "'")) {
      std::string indented;
      for (char c : sql) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
      out << "  sql " << indented << "\n";
    }
    for (const auto& column : rows(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('" +
                                           table + "') ORDER BY cid")) {
      out << "  column " << column << "\n";
    }
    for (const auto& key :
         rows(db, "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + table +
                      "') ORDER BY id, seq")) {
      out << "  foreign key " << key << "\n";
    }
    for (const auto& index :
         rows(db, "SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "') ORDER BY name")) {
      // The row reads name|unique|origin, so "idx_a|0|c" is cut to "idx_a" for the column lookup.
      const std::string name = index.substr(0, index.find('|'));
      std::string columns;
      for (const auto& column : rows(db, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        columns += (columns.empty() ? "" : ",") + column;
      }
      out << "  index " << index << " (" << columns << ")\n";
    }
  }
  // Indexes are left out because they are already listed under their tables; what remains is views
  // and triggers.
  for (const auto& other :
       rows(db, "SELECT type, name FROM sqlite_schema WHERE type NOT IN ('table', 'index') ORDER BY name")) {
    out << "other " << other << "\n";
  }
  return out.str();
}

}  // namespace palisor::testing

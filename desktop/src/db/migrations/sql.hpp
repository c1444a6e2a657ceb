// Small helpers over a plain SQLite connection (keyed, plain or in-memory): a prepared statement
// that finalises itself, batches and one-value queries, all failing with the program's SqlError.
// Used by the migrations, the durable-data evidence and the credential retirement; a connection
// is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "db/sql_error.hpp"

namespace palisor::db::sql {

// The database error of the program: an SQLite result code with its message, a stored value of
// the wrong type (Conversion), or a required row that is missing (Interface).
using SqlError = palisor::db::SqlError;

// A prepared statement, finalised when destroyed. Move-only.
class Statement {
 public:
  // Prepares the first statement of sql; a text without a statement is an error.
  static std::expected<Statement, SqlError> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a text (copied) or an integer to the 1-based parameter index.
  std::expected<void, SqlError> bind_text(int index, std::string_view value);
  std::expected<void, SqlError> bind_int64(int index, std::int64_t value);

  // Advances: true when a row is ready, false when the statement is done.
  std::expected<bool, SqlError> step();
  // Steps to the end, discarding rows.
  std::expected<void, SqlError> run();

  // The storage class of column i of the current row (SQLITE_TEXT, SQLITE_INTEGER, ...).
  int column_type(int i) const;
  // Column i as text; a value not stored as text is a Conversion error.
  std::expected<std::string, SqlError> text_column(int i) const;
  // Column i converted to text by SQLite (NULL becomes the empty text).
  std::string column_as_text(int i) const;
  // Column i converted to a 64-bit integer by SQLite.
  std::int64_t column_int64(int i) const;

  int parameter_count() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // never null in a live object
};

// Executes every statement of sql in order; the first failing one ends the batch with its error.
std::expected<void, SqlError> exec_batch(sqlite3* db, std::string_view sql);

// Runs one statement with the texts bound to ?1, ?2, ... in order, discarding any rows.
std::expected<void, SqlError> execute(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> texts);

// The first column of the single row of sql, with the texts bound to ?1, ?2, ..., as an integer.
std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts);

// The first column of the single row of sql as an integer (Interface when there is none, Conversion
// when the value is not an integer).
std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql);

// The first column of the single row of sql as text (Interface when there is none, Conversion when the
// value is not text).
std::expected<std::string, SqlError> query_text(sqlite3* db, std::string_view sql);

}  // namespace palisor::db::sql

/*
 * Runs SQL on a plain SQLite handle and turns result codes into SqlError values. A Statement owns
 * one prepared statement: it is prepared, its parameters are bound, it is stepped, and its columns
 * are read while a row is current. The one-shot helpers follow that path for a single statement,
 * while exec_batch calls SQLite directly because it must walk through a text of several
 * statements. The database handle is borrowed and has to outlive every Statement made from it.
 */
#include "db/migrations/sql.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::db::sql {
namespace {

SqlError no_row_error() { return SqlError::interface("Query returned no rows"); }

// The wording fits after "holds" in the conversion errors; SQLITE_NULL takes the default branch.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

}  // namespace

// Only the first statement of the text is compiled, since no tail pointer is asked for; texts with
// several statements belong in exec_batch.
std::expected<Statement, SqlError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqlError::from_sqlite(db, rc));
  }
  // Blank text or a lone comment compiles without error to a null statement, which is refused here
  // so that a Statement starts with something to run.
  if (stmt == nullptr) return std::unexpected(SqlError::interface("not an SQL statement"));
  return Statement(db, stmt);
}

// The source is left with null pointers, and finalizing null does nothing, so the statement is
// released once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check, self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::expected<void, SqlError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // it. Parameter numbers start at 1.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(db_, rc));
  return {};
}

std::expected<void, SqlError> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(db_, rc));
  return {};
}

std::expected<bool, SqlError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqlError::from_sqlite(db_, rc));
}

// Steps until the statement is done and drops any rows on the way.
std::expected<void, SqlError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::expected<std::string, SqlError> Statement::text_column(int i) const {
  // The type is read before any text access, since sqlite3_column_text would quietly turn the
  // integer 5 into "5"; here that is an error, and so is NULL.
  const int type = column_type(i);
  if (type != SQLITE_TEXT) {
    const char* name = sqlite3_column_name(stmt_, i);
    return std::unexpected(SqlError::conversion(fmt::format("column {} ({}) holds {}, expected text", i,
                                                            name != nullptr ? name : "?", storage_class_name(type))));
  }
  return column_as_text(i);
}

std::string Statement::column_as_text(int i) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (bytes == nullptr) return {};
  // The length is asked for after the text call, so it counts the UTF-8 bytes just produced and
  // keeps embedded zero bytes. NULL gives an empty string.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Compiles and runs one statement at a time, so a later statement can use a table or column an
// earlier one created. It stops at the first failure; what already ran stays unless the caller's
// transaction is rolled back.
std::expected<void, SqlError> exec_batch(sqlite3* db, std::string_view sql) {
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(SqlError::from_sqlite(db, rc));
    }
    rest = tail != nullptr ? tail : end;
    if (stmt == nullptr) continue;  // white space or a comment
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The error is built before sqlite3_finalize, a further call on the connection that could
      // change its error state.
      SqlError error = SqlError::from_sqlite(db, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::expected<Statement, SqlError> prepare_bound(sqlite3* db, std::string_view sql,
                                                 std::initializer_list<std::string_view> texts) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  // The first text goes to ?1, the second to ?2, and so on.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  return stmt;
}

std::expected<void, SqlError> execute(sqlite3* db, std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  auto stmt = prepare_bound(db, sql, texts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql) {
  return query_int64(db, sql, {});
}

std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts) {
  auto stmt = prepare_bound(db, sql, texts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  // SQLite would convert instead of failing, reading NULL as 0 and the text '7' as 7, so the
  // stored type is checked first.
  if (stmt->column_type(0) != SQLITE_INTEGER) {
    return std::unexpected(SqlError::conversion(
        fmt::format("column 0 holds {}, expected an integer", storage_class_name(stmt->column_type(0)))));
  }
  return stmt->column_int64(0);
}

std::expected<std::string, SqlError> query_text(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return stmt->text_column(0);
}

}  // namespace palisor::db::sql

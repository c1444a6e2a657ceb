/*
 * Wraps SQLite statements in an owning type and keeps idle ones for reuse. A Statement is bound,
 * stepped and read column by column; when it dies, its handle goes back to the cache it came from,
 * or is finalized if it has none or the cache is gone. The column readers check the stored type
 * instead of letting SQLite convert, so a value of the wrong type becomes an error. The free
 * functions at the end work on a raw connection without a cache and finalize what they prepare
 * before they return.
 */
#include "db/statements.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>

namespace palisor::db {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// SQLite may answer null, for example when memory runs out, and a std::string must not be built
// from a null pointer.
std::string column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return name != nullptr ? name : "";
}

// Must run before the column is read as another type, since a conversion makes the reported type
// undefined. A NULL in column 1 called value reads "Invalid column type Null at index: 1, name:
// value".
SqlError wrong_type(sqlite3_stmt* stmt, int column) {
  return SqlError::conversion(fmt::format("Invalid column type {} at index: {}, name: {}",
                                          storage_class_name(sqlite3_column_type(stmt, column)), column,
                                          column_name(stmt, column)));
}

// Semicolons count as white space, so "SELECT 1; ;" is one statement. A comment after the
// semicolon is not skipped and counts as more text.
bool only_white_space(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    // The cast matters: std::isspace is undefined for negative values, which bytes above 127 are
    // where char is signed.
    if (std::isspace(static_cast<unsigned char>(*tail)) == 0 && *tail != ';') return false;
  }
  return true;
}

SqlError closed() { return SqlError::interface("the connection is closed"); }

// Compiles exactly one statement. The caller owns the handle and has to finalize it or wrap it in
// a Statement.
std::expected<sqlite3_stmt*, SqlError> compile(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return std::unexpected(closed());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(db, rc));
  // SQLite reports success with a null handle when the text is empty or only a comment.
  if (stmt == nullptr) return std::unexpected(SqlError::interface("the SQL text holds no statement"));
  // The tail pointer lies inside `sql`, which need not end in a zero byte: check it by length.
  const std::string rest(tail, sql.data() + sql.size());
  if (!only_white_space(rest.c_str())) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqlError::interface("the SQL text holds more than one statement"));
  }
  return stmt;
}

SqlError no_row() { return SqlError::interface("Query returned no rows"); }

// A one-off statement with `texts` bound to ?1, ?2, ... in order.
std::expected<Statement, SqlError> prepare_bound(sqlite3* db, std::string_view sql,
                                                 std::initializer_list<std::string_view> texts) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return statement;
  // Parameters count from 1, while the column readers count from 0.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

}  // namespace

std::expected<Statement, SqlError> Statement::prepare(sqlite3* db, std::string_view sql) {
  auto stmt = compile(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The empty home makes release() finalize the handle instead of looking for a cache.
  return Statement(*stmt, {}, {});
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Lets the old handle go while home_ and sql_ still describe it, because give_back files it
    // under that text.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  // Cleared before the handle is passed on, so a second release() does nothing.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  // Locking the weak pointer also keeps the cache alive until give_back has returned.
  if (auto home = home_.lock()) {
    home->give_back(std::move(sql_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

std::expected<void, SqlError> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *real);
  } else {
    // The one alternative left is a string, and bind_text does its own error check.
    return bind_text(index, std::get<std::string>(value));
  }
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(sqlite3_db_handle(stmt_), rc));
  return {};
}

std::expected<void, SqlError> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as the
  // pattern in settings_list may be bound.
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(sqlite3_db_handle(stmt_), rc));
  return {};
}

// True means a row is ready to read, false that the statement has finished. Only a failure resets
// the statement here.
std::expected<bool, SqlError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken first, since later calls on the connection can replace its message.
  SqlError error = SqlError::from_sqlite(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Runs the statement to its end and discards any rows. Bindings survive the reset, so it can be
// run again with the same values.
std::expected<std::int64_t, SqlError> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // SQLite counts the connection's latest INSERT, UPDATE or DELETE, so after any other kind of
  // statement the number belongs to an earlier one.
  const std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::expected<void, SqlError> Statement::check_column(int column) const {
  // sqlite3_data_count is 0 while no row is current, so reading before the first step or after the
  // last row is an error too.
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    return std::unexpected(SqlError::conversion(fmt::format("Invalid column index: {}", column)));
  }
  return {};
}

std::expected<std::string, SqlError> Statement::stored_text(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(wrong_type(stmt_, column));
  // The text is fetched before its size, so that the size is that of the UTF-8 form. Using the
  // size keeps zero bytes inside the text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
}

std::expected<std::string, SqlError> Statement::text(int column) const {
  auto value = stored_text(column);
  // The UTF-8 check is what sets this reader apart from stored_text, which hands the bytes back
  // unchecked.
  if (value && !utf8::is_valid(*value)) {
    return std::unexpected(SqlError::conversion(fmt::format(
        "Conversion error from type Text at index: {}, name: {}, invalid UTF-8", column, column_name(stmt_, column))));
  }
  return value;
}

std::expected<std::optional<std::string>, SqlError> Statement::optional_text(int column) const {
  // The index is checked first, as a column outside the row has no defined type and could pass for
  // NULL.
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::expected<std::int64_t, SqlError> Statement::int64(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  // Nothing is converted: the text "12" and the real 12.0 are both refused.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(wrong_type(stmt_, column));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::optional<std::int64_t>, SqlError> Statement::optional_int64(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return int64(column);
}

std::expected<double, SqlError> Statement::real(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  const int type = sqlite3_column_type(stmt_, column);
  // Integers are accepted, so a stored 3 reads as 3.0; beyond 2^53 some integers lose precision.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(wrong_type(stmt_, column));
  return sqlite3_column_double(stmt_, column);
}

std::expected<std::optional<double>, SqlError> Statement::optional_real(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return real(column);
}

StatementCache::~StatementCache() { clear(); }

// A statement in use is not in idle_, so asking for the same SQL twice at once gives two separate
// handles. Both return later and may sit there side by side. The cache has to be owned by a
// shared_ptr, otherwise weak_from_this() is empty and nothing comes back.
std::expected<Statement, SqlError> StatementCache::prepare_cached(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      Statement statement(it->second, weak_from_this(), std::move(it->first));
      // Erasing the entry leaves the new Statement as the handle's only owner.
      idle_.erase(it);
      return statement;
    }
  }
  auto stmt = compile(db_, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Statement(*stmt, weak_from_this(), std::string(sql));
}

std::expected<Statement, SqlError> StatementCache::prepare(std::string_view sql) {
  return Statement::prepare(db_, sql);
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The reset ends a read left half way, and clearing the bindings keeps old values from reaching
  // the next user, who finds NULL instead.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  idle_.emplace_front(std::move(sql), stmt);
  // The front holds the latest return, so the longest idle goes first. With capacity 2 and B, A
  // idle, returning C leaves C, B and finalizes A.
  while (idle_.size() > capacity_) {
    sqlite3_finalize(idle_.back().second);
    idle_.pop_back();
  }
}

// Touches idle handles only; statements still in use return later if the cache is alive.
void StatementCache::clear() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

// Opens no transaction of its own: when a statement fails, those before it stay in effect unless
// the caller opened one around the batch.
std::expected<void, SqlError> exec_batch(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return std::unexpected(closed());
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the one before has run, so it can use a table that was
    // just created.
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
      // Read before the finalize, while the connection still describes this failure.
      SqlError error = SqlError::from_sqlite(db, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::expected<void, SqlError> execute(sqlite3* db, std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  auto statement = prepare_bound(db, sql, texts);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// Reads the first row and ignores further ones. The statement stays on that row, so the caller
// must reset or drop it before using it again.
std::expected<std::int64_t, SqlError> single_int64(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row());
  return statement.int64(0);
}

std::expected<std::string, SqlError> single_text(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row());
  // Not checked for UTF-8, so callers that need valid text have to check it themselves.
  return statement.stored_text(0);
}

std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts) {
  auto statement = prepare_bound(db, sql, texts);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return single_int64(*statement);
}

std::expected<std::string, SqlError> query_text(sqlite3* db, std::string_view sql,
                                                std::initializer_list<std::string_view> texts) {
  auto statement = prepare_bound(db, sql, texts);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return single_text(*statement);
}

// Keeps SQLite's row order and any duplicates. A NULL or non-text value in either column fails the
// whole call.
std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> query_text_pairs(sqlite3* db,
                                                                                           std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto first = statement->stored_text(0);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = statement->stored_text(1);
    if (!second) return std::unexpected(std::move(second.error()));
    rows.emplace_back(std::move(*first), std::move(*second));
  }
  return rows;
}

// EXISTS yields one row holding 0 or 1, so a missing table is not a "no rows" error. Views do not
// count, and the name is compared with case.
std::expected<bool, SqlError> table_exists(sqlite3* db, std::string_view table) {
  auto exists =
      query_int64(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", {table});
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

}  // namespace palisor::db

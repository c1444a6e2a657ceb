// Prepared statements of one connection, the connection's cache of them, and the batch and
// one-value queries over a plain SQLite handle (keyed, plain or in-memory) that the migrations,
// the durable-data evidence and the snapshot code run. A statement belongs to the holder of its
// connection (the connection's lock in DbState) and is used on one thread at a time. A statement
// taken from the cache goes back to it, reset and with its bindings cleared, when it is dropped;
// any other statement is finalized when dropped.
#pragma once

#include "db/sql_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace palisor::db {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class StatementCache;

class Statement {
 public:
  // A one-off statement on `db`, finalized when dropped. The text must hold exactly one
  // statement (trailing white space and semicolons allowed).
  static std::expected<Statement, SqlError> prepare(sqlite3* db, std::string_view sql);

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value to the parameter ?index (counted from 1).
  std::expected<void, SqlError> bind(int index, const SqlValue& value);
  std::expected<void, SqlError> bind_text(int index, std::string_view text);

  // Advances the statement: true when a row is ready, false when it has finished.
  std::expected<bool, SqlError> step();
  // Runs the statement to its end; answers the number of rows it changed.
  std::expected<std::int64_t, SqlError> execute();
  // Makes the statement ready to run again; the bindings stay.
  void reset();
  // The number of parameters the SQL text declares.
  int parameter_count() const;

  // Reads of the current row's columns (counted from 0). A column outside the row, a stored type
  // that does not fit and text that is not UTF-8 are Conversion failures naming the column.
  std::expected<std::string, SqlError> text(int column) const;
  // The text exactly as it was stored, without the UTF-8 check: for values that go back into SQL
  // or are compared byte for byte, never for answers.
  std::expected<std::string, SqlError> stored_text(int column) const;
  std::expected<std::optional<std::string>, SqlError> optional_text(int column) const;
  std::expected<std::int64_t, SqlError> int64(int column) const;
  std::expected<std::optional<std::int64_t>, SqlError> optional_int64(int column) const;
  // Integers and reals both read as a real.
  std::expected<double, SqlError> real(int column) const;
  std::expected<std::optional<double>, SqlError> optional_real(int column) const;

  // The SQLite handle, for calls this wrapper does not offer; null for an empty statement.
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, std::weak_ptr<StatementCache> home, std::string sql)
      : stmt_(stmt), home_(std::move(home)), sql_(std::move(sql)) {}
  void release();
  std::expected<void, SqlError> check_column(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StatementCache> home_;  // empty for a statement prepared outside the cache
  std::string sql_;                     // the cache key
};

// Idle prepared statements of one connection, keyed by their SQL text, the least recently used
// finalized first once more than `capacity` are idle.
class StatementCache : public std::enable_shared_from_this<StatementCache> {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit StatementCache(sqlite3* db, std::size_t capacity = kDefaultCapacity) : db_(db), capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // An idle statement for exactly this SQL text, or a newly prepared one.
  std::expected<Statement, SqlError> prepare_cached(std::string_view sql);
  // A statement that is finalized when dropped, never kept.
  std::expected<Statement, SqlError> prepare(std::string_view sql);
  // Finalizes every idle statement.
  void clear();
  std::size_t idle_count() const { return idle_.size(); }

 private:
  friend class Statement;
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;  // most recently returned first
};

// The helpers below that take a plain handle fail with the Interface error "the connection is
// closed" when it is null (a closed connection).

// Runs every statement of `sql` in order, discarding rows; the first failing one ends the batch
// with its error (the statements before it stay done).
std::expected<void, SqlError> exec_batch(sqlite3* db, std::string_view sql);

// Runs one statement with `texts` bound to ?1, ?2, ... in order, discarding rows.
std::expected<void, SqlError> execute(sqlite3* db, std::string_view sql,
                                      std::initializer_list<std::string_view> texts = {});

// Steps the statement once and answers the first column of its row: an Interface failure
// ("Query returned no rows") when it yields none, a Conversion failure when the value is not of
// the type. Text is read as stored_text reads it.
std::expected<std::int64_t, SqlError> single_int64(Statement& statement);
std::expected<std::string, SqlError> single_text(Statement& statement);

// The first column of the first row of `sql`, with `texts` bound to ?1, ?2, ..., as single_int64
// and single_text read it.
std::expected<std::int64_t, SqlError> query_int64(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts = {});
std::expected<std::string, SqlError> query_text(sqlite3* db, std::string_view sql,
                                                std::initializer_list<std::string_view> texts = {});

// Every row of a query of two text columns (read as stored_text reads them), in query order.
std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> query_text_pairs(sqlite3* db,
                                                                                           std::string_view sql);

// Whether the main database has a table of that name.
std::expected<bool, SqlError> table_exists(sqlite3* db, std::string_view table);

}  // namespace palisor::db

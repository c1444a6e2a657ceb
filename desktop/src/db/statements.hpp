// Prepared statements of one connection and the connection's cache of them.
// A statement belongs to the holder of its connection (the connection's lock in DbState) and is
// used on one thread at a time. A statement taken from the cache goes back to it, reset and with
// its bindings cleared, when it is dropped; once the cache is gone it is finalized instead.
#pragma once

#include "db/sql_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace palisor::db {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class StatementCache;

class Statement {
 public:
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

  // Reads of the current row's columns (counted from 0). A column outside the row, a stored type
  // that does not fit and text that is not UTF-8 are Conversion failures naming the column.
  std::expected<std::string, SqlError> text(int column) const;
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
  std::expected<sqlite3_stmt*, SqlError> compile(std::string_view sql);
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;  // most recently returned first
};

}  // namespace palisor::db

// Connection: one open SQLite connection and its prepared-statement cache; closing it (or
// dropping it) releases the file. Owned by one holder at a time and used by one thread at a time:
// the connections of DbState sit behind their own locks, and SQLite's connection mutex is off.
#pragma once

#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

struct sqlite3;

namespace palisor::db {

class Connection {
 public:
  // An empty slot that holds no database.
  Connection() = default;
  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Whether a database is open on this connection.
  bool is_open() const { return db_ != nullptr; }
  // The SQLite handle, for calls this wrapper does not offer; null when closed.
  sqlite3* handle() const { return db_; }

  // A statement from the connection's cache (prepared on first use of this SQL text).
  std::expected<Statement, SqlError> prepare_cached(std::string_view sql);
  // A one-off statement, finalized when dropped.
  std::expected<Statement, SqlError> prepare(std::string_view sql);
  // Runs an SQL text of one or more statements, discarding any rows.
  std::expected<void, SqlError> execute_batch(std::string_view sql);
  // The rows changed by the last finished statement.
  std::int64_t changes() const;

  // Closes the database now and answers SQLite's verdict: a failure (SQLITE_BUSY while a statement
  // or backup is unfinished) keeps the connection open and usable, with a new statement cache.
  // Closing a closed connection succeeds. Dropping or replacing it closes it without an answer,
  // releasing a busy handle once its last held statement is dropped (db/close_call.hpp: seam).
  std::expected<void, SqlError> close();

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // null exactly when db_ is null
};

}  // namespace palisor::db

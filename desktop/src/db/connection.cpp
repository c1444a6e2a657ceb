#include "db/connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace palisor::db {

Connection::Connection(sqlite3* db) : db_(db), cache_(db != nullptr ? std::make_shared<StatementCache>(db) : nullptr) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

std::expected<Statement, SqlError> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError::interface("the connection is closed"));
  return cache_->prepare_cached(sql);
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError::interface("the connection is closed"));
  return cache_->prepare(sql);
}

std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) { return exec_batch(db_, sql); }

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

std::expected<void, SqlError> Connection::close() {
  if (db_ == nullptr) return {};
  cache_.reset();  // finalizes the idle statements; held ones finalize themselves when dropped
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  SqlError error = SqlError::from_sqlite(db, rc);
  // The handle is still open: close_v2 keeps it as a zombie until the last held statement is
  // finalized, so nothing leaks and no later use can reach it through this object.
  sqlite3_close_v2(db);
  return std::unexpected(std::move(error));
}

}  // namespace palisor::db

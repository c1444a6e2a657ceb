#include "db/connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace palisor::db {

Connection::Connection(sqlite3* db) : db_(db), cache_(db != nullptr ? std::make_shared<StatementCache>(db) : nullptr) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

std::expected<Statement, SqlError> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError::interface("the connection is closed"));
  return cache_->prepare_cached(sql);
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqlError::interface("the connection is closed"));
  return cache_->prepare(sql);
}

std::expected<void, SqlError> Connection::execute_batch(const char* sql) {
  if (db_ == nullptr) return std::unexpected(SqlError::interface("the connection is closed"));
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from_sqlite(db_, rc));
  return {};
}

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

void Connection::close() {
  if (db_ == nullptr) return;
  cache_.reset();  // finalizes the idle statements; held ones finalize themselves when dropped
  // close_v2 keeps the handle alive as a zombie until the last held statement is finalized.
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

}  // namespace palisor::db

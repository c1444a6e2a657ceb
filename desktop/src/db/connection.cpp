#include "db/connection.hpp"

#include "db/close_call.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

namespace palisor::db {
namespace {

std::atomic<CloseCall> close_call{&sqlite3_close};

// Closes a handle for good: close_v2 keeps one that still has statements as a zombie until the
// last of them is finalized, so nothing leaks and no later use can reach it.
void release(sqlite3*& db, std::shared_ptr<StatementCache>& cache) noexcept {
  if (db == nullptr) return;
  cache.reset();
  sqlite3_close_v2(std::exchange(db, nullptr));
}

}  // namespace

ScopedCloseCall::ScopedCloseCall(CloseCall call) : previous_(close_call.exchange(call)) {}

ScopedCloseCall::~ScopedCloseCall() { close_call.store(previous_); }

Connection::Connection(sqlite3* db) : db_(db), cache_(db != nullptr ? std::make_shared<StatementCache>(db) : nullptr) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release(db_, cache_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { release(db_, cache_); }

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
  const int rc = close_call.load()(db_);
  if (rc == SQLITE_OK) {
    db_ = nullptr;
    return {};
  }
  // The handle is still open and usable: keep it, with a new cache for later statements.
  SqlError error = SqlError::from_sqlite(db_, rc);
  cache_ = std::make_shared<StatementCache>(db_);
  return std::unexpected(std::move(error));
}

}  // namespace palisor::db

/*
 * Ends a transaction at most once: moving, commit and rollback each swap the connection pointer
 * for null first, so the destructor's rollback then does nothing.
 */
#include "db/transaction.hpp"

#include <sqlite3.h>

#include <utility>

namespace palisor::db {

std::expected<Transaction, SqlError> Transaction::begin(Connection& connection, Kind kind) {
  auto begun = connection.execute_batch(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return std::unexpected(std::move(begun.error()));
  // Built only after BEGIN succeeds: inside an already open transaction BEGIN fails, and this
  // object's destructor would roll back that outer one.
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

std::expected<void, SqlError> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(SqlError::interface("the transaction has already ended"));
  auto committed = connection->execute_batch("COMMIT");
  // A busy database can fail COMMIT with the transaction still open (autocommit 0). The pointer is
  // already null, so the destructor could not roll it back later.
  if (!committed && connection->is_open() && sqlite3_get_autocommit(connection->handle()) == 0) {
    (void)connection->execute_batch("ROLLBACK");
  }
  return committed;
}

void Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || !connection->is_open()) return;
  // A failed statement may already have ended the transaction (SQLite rolls back on some errors).
  if (sqlite3_get_autocommit(connection->handle()) == 0) (void)connection->execute_batch("ROLLBACK");
}

}  // namespace palisor::db

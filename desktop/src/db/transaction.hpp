// Transaction: an open transaction on one connection that rolls back unless committed, also when
// its holder unwinds. Used by every command that writes with more than one statement; lives on
// the thread that holds the connection (its lock in DbState) and never outlives that hold.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <expected>

namespace palisor::db {

class Transaction {
 public:
  enum class Kind { Deferred, Immediate };

  // Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; a failure there leaves no transaction behind.
  static std::expected<Transaction, SqlError> begin(Connection& connection, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when neither commit nor rollback ended the transaction.
  ~Transaction();

  // Runs "COMMIT". On failure the transaction is rolled back (when SQLite left it open) and the
  // COMMIT's error answered; either way this object holds no transaction afterwards.
  std::expected<void, SqlError> commit();
  // Runs "ROLLBACK" if the connection is still inside the transaction; its own failure is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;  // null once the transaction has ended
};

}  // namespace palisor::db

// The transaction guard on an in-memory database: committed work stays, and work of a guard that
// is dropped, unwound through or whose COMMIT fails is rolled back, leaving the connection
// outside any transaction.
#include "db/transaction.hpp"

#include "db/statements.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace palisor::db {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    connection_ = Connection(raw);
    ASSERT_TRUE(connection_.execute_batch("CREATE TABLE t (x INTEGER)"));
  }

  std::int64_t rows() { return query_int64(connection_.handle(), "SELECT COUNT(*) FROM t").value_or(-1); }
  bool in_transaction() { return sqlite3_get_autocommit(connection_.handle()) == 0; }

  Connection connection_;
};

TEST_F(TransactionTest, CommittedWorkStays) {
  auto transaction = Transaction::begin(connection_, Transaction::Kind::Immediate);
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(transaction->commit());
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(rows(), 1);
}

TEST_F(TransactionTest, DroppedOrUnwoundWorkIsRolledBack) {
  {
    auto transaction = Transaction::begin(connection_);
    ASSERT_TRUE(connection_.execute_batch("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(rows(), 0);
  EXPECT_THROW(
      {
        auto transaction = Transaction::begin(connection_);
        (void)connection_.execute_batch("INSERT INTO t VALUES (2)");
        throw std::runtime_error("fault");
      },
      std::runtime_error);
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(rows(), 0);
}

TEST_F(TransactionTest, AFailedCommitRollsBackAndTheConnectionGoesOn) {
  sqlite3_commit_hook(connection_.handle(), [](void*) { return 1; }, nullptr);
  auto transaction = Transaction::begin(connection_);
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO t VALUES (1)"));
  auto committed = transaction->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_FALSE(in_transaction());
  sqlite3_commit_hook(connection_.handle(), nullptr, nullptr);
  EXPECT_EQ(rows(), 0);
  // A second BEGIN while one is open fails and leaves the first one alone.
  auto first = Transaction::begin(connection_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Transaction::begin(connection_));
  EXPECT_TRUE(in_transaction());
}

}  // namespace
}  // namespace palisor::db

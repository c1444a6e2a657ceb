// Marking returned checkouts as reviewed, on a real database with the program's schema: only the
// rows of the session are stamped (an earlier stamp too), and inside a transaction that rolls
// back nothing stays stamped.
#include "checkouts/mark_reviewed.hpp"

#include "db/state.hpp"
#include "db/statements.hpp"

#include <gtest/gtest.h>

#include "keyed_databases.hpp"

namespace palisor::checkouts {
namespace {

using palisor::testing::KeyedDatabases;

class MarkReviewedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_.exec(false,
              "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');"
              "INSERT INTO checked_out_observations (token, student_id, label, manifest, returned_session_id, "
              "reviewed_at) VALUES ('t1', 's1', 'l', '{}', 'sess-1', NULL), ('t2', 's1', 'l', '{}', 'sess-1', "
              "'2000-01-01 00:00:00'), ('t3', 's1', 'l', '{}', 'sess-2', NULL), ('t4', 's1', 'l', '{}', NULL, NULL);");
  }

  // The tokens whose reviewed_at is set to a time after 2020, in token order.
  std::string stamped() {
    auto connection = db::select_connection(*dbs_.state(), false);
    auto text = db::query_text(
        (*connection)->handle(),
        "SELECT COALESCE(group_concat(token, ','), '') FROM (SELECT token FROM checked_out_observations "
        "WHERE reviewed_at > '2020' ORDER BY token)",
        {});
    return text.value_or("error");
  }

  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
};

TEST_F(MarkReviewedTest, StampsOnlyTheRowsReturnedAsTheSession) {
  {
    auto connection = db::select_connection(*dbs_.state(), false);
    ASSERT_TRUE(connection);
    EXPECT_EQ(mark_checkouts_reviewed(**connection, "sess-1"), 2);
    EXPECT_EQ(mark_checkouts_reviewed(**connection, "no-such-session"), 0);
  }
  EXPECT_EQ(stamped(), "t1,t2");
}

TEST_F(MarkReviewedTest, RollsBackWithTheCallersTransaction) {
  {
    auto connection = db::select_connection(*dbs_.state(), false);
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch("BEGIN IMMEDIATE"));
    EXPECT_EQ(mark_checkouts_reviewed(**connection, "sess-2"), 1);
    ASSERT_TRUE((*connection)->execute_batch("ROLLBACK"));
  }
  EXPECT_EQ(stamped(), "");
}

}  // namespace
}  // namespace palisor::checkouts

// The discarded-bundle check on the main database and the revocation of a checkout in both
// databases: which statuses it moves, and a database that fails is reported on standard error
// and in the log while the other is still revoked.
#include "checkouts/bundle_checks.hpp"

#include "db/state.hpp"
#include "db/statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "keyed_databases.hpp"

namespace palisor::checkouts {
namespace {

using palisor::testing::KeyedDatabases;

// One row for each status, all with the same old change time, so that any update which stamps the
// row can be told from no update.
constexpr const char* kRows =
    "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');"
    "INSERT INTO checked_out_observations (token, student_id, label, manifest, status, status_changed_at) VALUES "
    "('out', 's1', 'l', '{}', 'checked-out', '2000-01-01 00:00:00'),"
    "('lost', 's1', 'l', '{}', 'lost', '2000-01-01 00:00:00'),"
    "('back', 's1', 'l', '{}', 'returned', '2000-01-01 00:00:00'),"
    "('gone', 's1', 'l', '{}', 'revoked', '2000-01-01 00:00:00');";

class BundleChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both databases get identical rows, so a later difference between them comes from the flip
    // alone.
    dbs_.exec(false, kRows);
    dbs_.exec(true, kRows);
  }
  // "status@changed-or-not" of the token's row.
  std::string row(bool is_demo, const std::string& token) {
    auto connection = db::select_connection(*dbs_.state(), is_demo);
    auto text = db::query_text((*connection)->handle(),
                               "SELECT status || CASE WHEN status_changed_at = '2000-01-01 00:00:00' THEN '@old' "
                               "ELSE '@new' END FROM checked_out_observations WHERE token = ?1",
                               {token});
    return text ? *text : "error: " + text.error().message;
  }
  // Holds both connections locked for the whole call, main before demonstration, and releases them
  // on return, before row() asks for a connection again.
  bool flip(const std::string& token) {
    auto main = dbs_.state()->main_connection().lock();
    auto demo = dbs_.state()->demo_connection().lock();
    return gc_flip_checkout(**main, **demo, token);
  }

  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
};

TEST_F(BundleChecksTest, RevokesOnlyCheckedOutAndLostRowsInBothDatabases) {
  // The answer is true even where nothing is changed: back is already returned, gone is already
  // revoked, and no-row has no checkout.
  for (const char* token : {"out", "lost", "back", "gone", "no-row"}) EXPECT_TRUE(flip(token)) << token;
  for (bool is_demo : {false, true}) {
    EXPECT_EQ(row(is_demo, "out"), "revoked@new");
    EXPECT_EQ(row(is_demo, "lost"), "revoked@new");
    EXPECT_EQ(row(is_demo, "back"), "returned@old");
    // The old time shows that a row already revoked is not written a second time, which would have
    // moved its change time.
    EXPECT_EQ(row(is_demo, "gone"), "revoked@old");
  }
}

TEST_F(BundleChecksTest, AFailingDatabaseIsReportedAndTheOtherStillRevoked) {
  // The trigger exists in the main database only and fires for each row being updated, so the flip
  // below needs a token whose row would really change.
  dbs_.exec(false,
            "CREATE TRIGGER refuse BEFORE UPDATE ON checked_out_observations BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  palisor::testing::ScopedCapture capture;
  ::testing::internal::CaptureStderr();
  // True although the main database refused: a failure there is reported but does not turn the
  // answer to false.
  EXPECT_TRUE(flip("lost"));
  // Taken before the checks, so that standard error is restored by the time they print anything.
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "[bundle] gc flip failed (lost): disk says no\n");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::checkouts"),
            std::vector<std::string>{"[bundle] gc flip failed (lost): disk says no"});
  // The main row keeps both status and time, and the demonstration row is still revoked, so the
  // first failure does not end the work.
  EXPECT_EQ(row(false, "lost"), "lost@old");
  EXPECT_EQ(row(true, "lost"), "revoked@new");
}

TEST_F(BundleChecksTest, ADiscardTombstoneOnTheMainDatabaseMarksTheBundle) {
  // Each database gets a tombstone for a different token. A match needs both token and digest, and
  // it must be found in the main database.
  dbs_.exec(false, "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('out', 'sha-a');");
  dbs_.exec(true, "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('lost', 'sha-b');");
  // Locked until the test ends; the table is dropped through this same connection.
  auto main = dbs_.state()->main_connection().lock();
  EXPECT_TRUE(bundle_is_discarded(**main, "out", "sha-a"));
  EXPECT_FALSE(bundle_is_discarded(**main, "out", "sha-b"));
  EXPECT_FALSE(bundle_is_discarded(**main, "lost", "sha-b"));  // only the demonstration database has it
  EXPECT_EQ(count_discarded_bundles(**main, "out", "sha-a"), true);

  // A failing check counts as not discarded.
  ASSERT_TRUE((*main)->execute_batch("DROP TABLE discarded_bundles"));
  // The count keeps a failed query apart from a plain no, while bundle_is_discarded folds both
  // into false.
  EXPECT_FALSE(count_discarded_bundles(**main, "out", "sha-a").has_value());
  EXPECT_FALSE(bundle_is_discarded(**main, "out", "sha-a"));
}

}  // namespace
}  // namespace palisor::checkouts

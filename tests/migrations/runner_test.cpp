// The runner: which steps run from a given recorded state, the transaction of each step with its
// version row, and the checkpoint after the credential step.
#include <gtest/gtest.h>

#include <span>

#include "migration_fixture.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

using db::migrations::Migration;
using db::migrations::run_migrations;

std::vector<std::int64_t> g_ran;

template <std::int64_t V>
std::expected<void, db::SqlError> recording_step(sqlite3*) {
  g_ran.push_back(V);
  return {};
}

// Steps 1..57 that only record that they ran.
template <std::size_t... I>
std::vector<Migration> recording_table(std::index_sequence<I...>) {
  return {Migration{static_cast<std::int64_t>(I + 1), recording_step<static_cast<std::int64_t>(I + 1)>}...};
}

std::vector<std::int64_t> versions(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto v = from; v <= to; ++v) out.push_back(v);
  return out;
}

class RunnerSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    db_ = open_plain(":memory:");
  }
  std::expected<void, db::SqlError> run() {
    const auto table = recording_table(std::make_index_sequence<57>());
    return run_migrations(db_.get(), table);
  }
  Db db_;
};

TEST_F(RunnerSelection, EmptyDatabaseRunsEveryStepInOrderAndRecordsEach) {
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(g_ran, versions(1, 57));
  EXPECT_EQ(value(db_.get(), "SELECT count(*) || '|' || min(version) || '|' || max(version) FROM schema_version"),
            "57|1|57");
}

TEST_F(RunnerSelection, OnlyTheHighestRecordedVersionCounts) {
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 57) "
       "INSERT INTO schema_version (version) SELECT v FROM n",
       {}},
      {"INSERT INTO schema_version (version) VALUES (60)", {}},
      {"WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 10) "
       "INSERT INTO schema_version (version) SELECT v FROM n UNION ALL SELECT 12",
       versions(13, 57)},
  };
  for (const auto& [recorded, expected] : cases) {
    db_ = open_plain(":memory:");
    exec(db_.get(),
         "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
         "(datetime('now')))");
    exec(db_.get(), recorded);
    g_ran.clear();
    ASSERT_TRUE(run().has_value()) << recorded;
    EXPECT_EQ(g_ran, expected) << recorded;
  }
  // The last case: the gap at 11 stays a gap.
  EXPECT_TRUE(rows(db_.get(), "SELECT 1 FROM schema_version WHERE version = 11").empty());
}

std::expected<void, db::SqlError> half_done_then_failing(sqlite3* db) {
  return db::exec_batch(
      db, "CREATE TABLE half_done (x); INSERT INTO half_done VALUES (1); SELECT * FROM no_such_table;");
}

TEST(Runner, FailingStepRollsBackAndLeavesTheVersionWhereItWas) {
  Db db = open_plain(":memory:");
  const auto steps = steps_with(30, half_done_then_failing);
  const auto outcome = run_migrations(db.get(), steps);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "no such table: no_such_table");
  EXPECT_EQ(outcome.error().primary_code(), SQLITE_ERROR);
  EXPECT_EQ(recorded_version(db.get()), 29);
  EXPECT_TRUE(rows(db.get(), "SELECT name FROM sqlite_master WHERE name = 'half_done'").empty());
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
  // Steps after the failure did not run: the column of step 31 is absent.
  EXPECT_TRUE(rows(db.get(), "SELECT name FROM pragma_table_info('sessions') WHERE name = 'abc_tags'").empty());

  // The next run retries from the failed step.
  ASSERT_TRUE(run_migrations(db.get()).has_value());
  EXPECT_EQ(recorded_version(db.get()), 57);
}

TEST(Runner, AFailedVersionRowRollsTheStepBack) {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 5);
  // A trigger refuses the version row of step 6, after the step's own batch succeeded.
  exec(db.get(),
       "CREATE TRIGGER refuse_six BEFORE INSERT ON schema_version WHEN NEW.version = 6 "
       "BEGIN SELECT RAISE(ABORT, 'version row refused'); END");
  const auto outcome = run_migrations(db.get());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "version row refused");
  EXPECT_EQ(recorded_version(db.get()), 5);
  EXPECT_TRUE(rows(db.get(), "SELECT name FROM pragma_table_info('sessions') WHERE name = 'peer_enabled'").empty());
}

TEST(Runner, CheckpointTruncatesTheLogOnlyWhenTheCredentialStepRan) {
  TempDir dir;
  const std::string path = (dir / "palisor.db").string();
  {
    Db db = open_plain(path);
    exec(db.get(), "PRAGMA journal_mode = WAL;");
    migrate_to(db.get(), 29);
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    ASSERT_TRUE(run_migrations(db.get()).has_value());
    // Steps 30 to 57 wrote to the log and no checkpoint followed them.
    EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
    EXPECT_EQ(value(db.get(), "PRAGMA secure_delete"), "1");
  }
  Db db = open_plain(path);
  // Step 28 did not run on this connection: secure deletion keeps its default.
  ASSERT_TRUE(run_migrations(db.get()).has_value());
  EXPECT_EQ(value(db.get(), "PRAGMA secure_delete"), "0");
}

}  // namespace
}  // namespace palisor::testing

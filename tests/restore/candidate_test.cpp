// Building and verifying a restore candidate, and the engine around it: a sound copy, a
// passphrase backup (re-keyed), an old backup migrated, the hostile schemas refused before any
// migration, the reference-schema comparison, integrity and foreign keys, and the live database
// left as it was after every refusal.
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/migrations.hpp"
#include "db/statements.hpp"
#include "restore/candidate.hpp"
#include "restore/engine.hpp"
#include "restore/reference_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include "restore_world.hpp"

namespace palisor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

db::Connection open_installed(const std::filesystem::path& path) {
  auto opened = db::open_keyed_connection(path, db::OpenMode::Existing, db::KeySource::installed());
  if (!opened) throw std::runtime_error(db::open_error_message(opened.error()));
  return std::move(*opened);
}

void exec_on(const std::filesystem::path& path, const std::string& sql) {
  db::Connection connection = open_installed(path);
  auto done = connection.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

std::int64_t count(db::Connection& connection, const char* sql) { return db::query_int64(connection.handle(), sql).value(); }

class CandidateTest : public ::testing::Test {
 protected:
  std::expected<restore::RestoreCandidate, std::string> build(const std::filesystem::path& source,
                                                             const db::SecretText* passphrase = nullptr) {
    auto staging = restore::stage_restore_source(source, world_.live_db(), world_.faults());
    if (!staging) return std::unexpected(staging.error());
    staging_.emplace(std::move(*staging));
    return restore::build_restore_candidate(*staging_, candidate_path(), passphrase);
  }
  std::filesystem::path candidate_path() const { return restore::restore_candidate_path(world_.live_db()); }
  // A copy at the given schema version: a fresh keyed file migrated only that far.
  std::filesystem::path copy_at_version(const std::string& name, std::int64_t version) {
    const std::filesystem::path path = world_.offered(name);
    auto made = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::installed());
    EXPECT_TRUE(made.has_value());
    const auto& all = db::migrations::MIGRATIONS;
    EXPECT_TRUE(db::migrations::run_migrations(made->handle(), std::span(all.begin(), all.begin() + version)).has_value());
    EXPECT_TRUE(made->execute_batch("INSERT INTO students (id, name) VALUES ('old', 'Old');").has_value());
    return path;
  }

  RestoreWorld world_;
  std::optional<restore::RestoreStaging> staging_;
};

TEST_F(CandidateTest, ASoundCopyBecomesAClosedVerifiedCandidateOfTheSameData) {
  auto candidate = build(world_.computer_key_copy("copy.db"));
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  EXPECT_TRUE(candidate->handle.is_open());
  db::Connection opened = open_installed(candidate_path());
  EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM students"), 2);
  EXPECT_EQ(count(opened, "SELECT MAX(version) FROM schema_version"), 57);
}

TEST_F(CandidateTest, APassphraseBackupEndsUpKeyedWithThisComputersKey) {
  const db::SecretText passphrase(kRestorePassphrase);
  auto candidate = build(world_.passphrase_backup("backup.db"), &passphrase);
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  db::Connection opened = open_installed(candidate_path());
  EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_FALSE(db::open_keyed_connection(candidate_path(), db::OpenMode::ReadOnly, db::KeySource::passphrase(kRestorePassphrase)));
}

TEST_F(CandidateTest, AnOldBackupIsMigratedToTheLatestVersionWithItsRows) {
  for (const std::int64_t version : {20, 42}) {
    SCOPED_TRACE(version);
    auto candidate = build(copy_at_version("old-" + std::to_string(version) + ".db", version));
    ASSERT_TRUE(candidate.has_value()) << candidate.error();
    db::Connection opened = open_installed(candidate_path());
    EXPECT_EQ(count(opened, "SELECT MAX(version) FROM schema_version"), 57);
    EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM students WHERE id = 'old'"), 1);
  }
}

// Each hostile change is refused before any migration runs (the old copy's schema_version keeps
// its value) and the text names what was wrong.
TEST_F(CandidateTest, HostileSchemasAreRefusedBeforeAnyMigration) {
  struct Case {
    const char* name;
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"trigger", "CREATE TRIGGER spy AFTER INSERT ON students BEGIN DELETE FROM sessions; END;", "trigger 'spy'"},
      {"view", "CREATE VIEW peek AS SELECT * FROM students;", "view 'peek'"},
      {"index", "CREATE INDEX extra_idx ON students (name);", "index 'extra_idx'"},
      {"check", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'name TEXT NOT NULL', "
                "'name TEXT NOT NULL CHECK (length(name) < 5)') WHERE name = 'students'; PRAGMA writable_schema = OFF;",
       "'students' table has a CHECK constraint"},
      {"default", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, \"created_at TEXT NOT NULL DEFAULT (datetime('now'))\", "
                  "\"created_at TEXT NOT NULL DEFAULT ('x')\") WHERE name = 'students'; PRAGMA writable_schema = OFF;",
       "different default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path source = copy_at_version(std::string(c.name) + ".db", 40);
    exec_on(source, c.sql);
    auto candidate = build(source);
    ASSERT_FALSE(candidate.has_value());
    EXPECT_THAT(candidate.error(), HasSubstr(c.expected));
    EXPECT_THAT(candidate.error(), HasSubstr("Your current database has NOT been changed."));
  }
}

TEST_F(CandidateTest, TheReferenceComparisonNamesTheTableAndTheDifference) {
  struct Case {
    const char* name;
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"affinity", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'name TEXT NOT NULL', "
                   "'name INTEGER NOT NULL') WHERE name = 'students'; PRAGMA writable_schema = OFF;",
       "This backup's 'students' table declares the 'name' column with a different storage type than expected, so "
       "the restore was stopped."},
      {"foreign key", "PRAGMA foreign_keys = OFF; PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
                      "'REFERENCES students(id) ON DELETE CASCADE', '') WHERE name = 'sessions'; PRAGMA writable_schema = OFF;",
       "This backup's 'sessions' table is missing a foreign-key constraint to 'students' (student_id -> id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path source = world_.computer_key_copy(std::string(c.name) + ".db");
    exec_on(source, c.sql);
    auto candidate = build(source);
    ASSERT_FALSE(candidate.has_value());
    EXPECT_THAT(candidate.error(), StartsWith(c.expected));
  }
}

TEST(ReferenceSchemaTest, AffinityFollowsSqlitesRules) {
  EXPECT_EQ(restore::column_affinity("VARCHAR(20)"), "TEXT");
  EXPECT_EQ(restore::column_affinity("bigint"), "INTEGER");
  EXPECT_EQ(restore::column_affinity(""), "BLOB");
  EXPECT_EQ(restore::column_affinity("DOUBLE PRECISION"), "REAL");
  EXPECT_EQ(restore::column_affinity("DECIMAL(10,5)"), "NUMERIC");
  EXPECT_EQ(restore::column_affinity("CHARINT"), "INTEGER");  // INT is tested first
}

TEST(ReferenceSchemaTest, AFreshlyMigratedDatabasePassesAndPrimaryKeysAreOrdered) {
  auto fresh = restore::build_reference_schema();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(restore::verify_against_reference_schema(fresh->handle()).has_value());
  auto latest = restore::build_reference_schema();
  EXPECT_TRUE(restore::refuse_hostile_schema(fresh->handle(), latest->handle()).has_value());
  EXPECT_EQ(restore::primary_key_columns({{"b", "", 2}, {"x", "", 0}, {"a", "", 1}}),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(CandidateTest, AForeignKeyViolationStopsTheRestore) {
  const std::filesystem::path source = world_.computer_key_copy("orphan.db");
  exec_on(source, "PRAGMA foreign_keys = OFF; INSERT INTO sessions (id, student_id, student_name, date, method) VALUES "
                  "('o1', 'nobody', 'N', '2024-01-01', 'ABC');");
  auto candidate = build(source);
  ASSERT_FALSE(candidate.has_value());
  EXPECT_EQ(candidate.error(),
            "This backup has foreign-key violations after migration, so the restore was stopped. Your current database "
            "has NOT been changed.");
}

TEST_F(CandidateTest, AStagingEditedAfterPreviewIsRefusedAndLeavesNoCandidate) {
  auto staging = restore::stage_restore_source(world_.computer_key_copy("edited.db"), world_.live_db(), world_.faults());
  ASSERT_TRUE(staging.has_value());
  {
    std::fstream file(staging->path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5000);
    file.put('\x42');
  }
  EXPECT_EQ(restore::verify_staged_restore_contents(*staging).error(), "The staged restore source contents changed after preview.");
  auto candidate = restore::build_restore_candidate(*staging, candidate_path(), nullptr);
  EXPECT_EQ(candidate.error(), "The staged restore source contents changed after preview.");
  EXPECT_FALSE(std::filesystem::exists(candidate_path()));
}

TEST_F(CandidateTest, ALeftoverCandidateIsReplacedAndAStuckSiblingIsNamed) {
  std::ofstream(candidate_path()) << "old";
  std::filesystem::create_directory(restore::with_suffix(candidate_path(), "-wal"));
  std::ofstream(restore::with_suffix(candidate_path(), "-wal") / "pin") << "x";
  auto candidate = build(world_.computer_key_copy("copy.db"));
  ASSERT_FALSE(candidate.has_value());
  EXPECT_THAT(candidate.error(), StartsWith("Could not remove the leftover file"));
  EXPECT_THAT(candidate.error(), HasSubstr("palisor.db.restoring-wal"));
  std::filesystem::remove_all(restore::with_suffix(candidate_path(), "-wal"));
  EXPECT_TRUE(build(world_.computer_key_copy("copy2.db")).has_value());
}

}  // namespace
}  // namespace palisor::testing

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
#include "restore/historical_schema.hpp"
#include "restore/reference_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <span>

#include "restore_world.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opening succeeds only for a file keyed with the installed key, so the tests also use this as
// proof of the key. It throws because a gtest ASSERT can only be used in a function returning
// void.
db::Connection open_installed(const std::filesystem::path& path) {
  auto opened = db::open_keyed_connection(path, db::OpenMode::Existing, db::KeySource::installed());
  if (!opened) throw std::runtime_error(db::open_error_message(opened.error()));
  return std::move(*opened);
}

// The connection is local to the call, so callers get the file back with no connection of this
// helper still in scope. A failed ASSERT here leaves only this function; the calling test records
// the failure and goes on.
void exec_on(const std::filesystem::path& path, const std::string& sql) {
  db::Connection connection = open_installed(path);
  auto done = connection.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// The statement has to yield one integer. value() throws when the query failed, which ends the
// test instead of comparing a made-up number.
std::int64_t count(db::Connection& connection, const char* sql) { return db::query_int64(connection.handle(), sql).value(); }

// The fixture offers two ways in: build() stops at the candidate and hands back its error, while
// refusal_of() goes through prepare_restore as the engine does and also checks that nothing was
// left behind.
class CandidateTest : public ::testing::Test {
 protected:
  // Staging errors and build errors come back through the same string, so a test can't tell from
  // the type which step refused. A null passphrase is for sources already keyed with this
  // computer's key.
  std::expected<restore::RestoreCandidate, std::string> build(const std::filesystem::path& source,
                                                             const db::SecretText* passphrase = nullptr) {
    auto staging = restore::stage_restore_source(source, world_.live_db(), world_.faults());
    if (!staging) return std::unexpected(staging.error());
    // The staging is kept in the fixture so that it outlives the candidate's construction and the
    // caller's checks. A second build in the same test destroys the earlier staging here.
    staging_.emplace(std::move(*staging));
    return restore::build_restore_candidate(*staging_, candidate_path(), passphrase);
  }
  // The path depends only on the live database, so repeated builds in one test all write to the
  // same place and each has to replace the file before it.
  std::filesystem::path candidate_path() const { return restore::restore_candidate_path(world_.live_db()); }
  // A copy at the given schema version: a fresh keyed file migrated only that far.
  std::filesystem::path copy_at_version(const std::string& name, std::int64_t version) {
    const std::filesystem::path path = world_.offered(name);
    auto made = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::installed());
    EXPECT_TRUE(made.has_value());
    const auto& all = db::migrations::MIGRATIONS;
    // The version is used as a count: 42 runs entries 0 to 41. This relies on MIGRATIONS being in
    // version order with one entry per version, and on the version not exceeding its size.
    EXPECT_TRUE(db::migrations::run_migrations(made->handle(), std::span(all.begin(), all.begin() + version)).has_value());
    // The row with id 'old' lets a test see whether data, and not just the schema, came through
    // the later migrations.
    EXPECT_TRUE(made->execute_batch("INSERT INTO students (id, name) VALUES ('old', 'Old');").has_value());
    return path;
  }
  // A genuine database of schema 42 whose sessions table still lists NARRATIVE, with `change` applied.
  std::filesystem::path legacy_v42(const std::string& name, const std::string& change = "") {
    const std::filesystem::path path = copy_at_version(name, 42);
    // The change is appended to the fixture script and run in the same batch, so a change to
    // sessions acts on the definition the script leaves, not on the one the migrations made.
    exec_on(path, read_test_file("fixtures/legacy_schema/v42_narrative_sessions.sql") + change);
    return path;
  }
  // Prepares the restore of `source` and answers why it was refused; no candidate is left.
  std::string refusal_of(const std::filesystem::path& source) {
    // The staging is local here, unlike in build(). A refusal at staging is returned at once;
    // otherwise the error comes from prepare_restore. If the restore is wrongly accepted, the
    // empty string makes the caller's match on the message fail as well.
    auto staging = restore::stage_restore_source(source, world_.live_db(), world_.faults());
    if (!staging) return staging.error();
    auto prepared = restore::prepare_restore(world_.live_db(), *staging, nullptr, world_.io());
    EXPECT_FALSE(prepared.has_value());
    EXPECT_FALSE(std::filesystem::exists(candidate_path()));
    return prepared ? std::string() : prepared.error();
  }

  // Members are destroyed in reverse order, so the staging goes before the world whose live
  // database it was made for. Keep this order.
  RestoreWorld world_;
  std::optional<restore::RestoreStaging> staging_;
};

// The candidate's own handle is still open while a second connection reads the file, so holding
// the candidate must not shut out SQLite. The 57 is the latest schema version; a new migration
// means raising it here and in the other tests that compare with it.
TEST_F(CandidateTest, ASoundCopyBecomesAClosedVerifiedCandidateOfTheSameData) {
  auto candidate = build(world_.computer_key_copy("copy.db"));
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  EXPECT_TRUE(candidate->handle.is_open());
  db::Connection opened = open_installed(candidate_path());
  EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM students"), 2);
  EXPECT_EQ(count(opened, "SELECT MAX(version) FROM schema_version"), 57);
}

// Both checks are needed: opening with the installed key shows that the copy was re-keyed, and the
// failing open with the passphrase shows that the old key no longer works on it.
TEST_F(CandidateTest, APassphraseBackupEndsUpKeyedWithThisComputersKey) {
  const db::SecretText passphrase(kRestorePassphrase);
  auto candidate = build(world_.passphrase_backup("backup.db"), &passphrase);
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  db::Connection opened = open_installed(candidate_path());
  EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_FALSE(db::open_keyed_connection(candidate_path(), db::OpenMode::ReadOnly, db::KeySource::passphrase(kRestorePassphrase)));
}

TEST_F(CandidateTest, AnOldBackupIsMigratedToTheLatestVersionWithItsRows) {
  // Version 42 is the last one before migration 43, which rewrites the sessions definition, and 20
  // has a much longer run of migrations ahead. The version is part of the file name because
  // copy_at_version creates its file as new.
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
// its value) and the text names what was wrong; a genuine schema-42 file (legacy) is refused just
// the same for what no version of the program wrote.
TEST_F(CandidateTest, HostileSchemasAreRefusedBeforeAnyMigration) {
  struct Case {
    const char* name;
    const char* sql;
    const char* expected;
    bool legacy;  // a genuine schema-42 file with the change, else a schema-40 copy
  };
  // The table changes edit the stored CREATE TABLE text through writable_schema, leaving the rows
  // alone. replace() does nothing when its search text is absent, so these strings must match the
  // program's definitions to the space, or the source stays genuine and the refusal never comes.
  // In the last case doubled quotes are SQL escapes: 'NARRATIVE', becomes 'NARRATIVE','SPY', which
  // lets one more method through the CHECK.
  const Case cases[] = {
      {"trigger", "CREATE TRIGGER spy AFTER INSERT ON students BEGIN DELETE FROM sessions; END;", "trigger 'spy'", false},
      {"view", "CREATE VIEW peek AS SELECT * FROM students;", "view 'peek'", false},
      {"index", "CREATE INDEX extra_idx ON students (name);", "index 'extra_idx'", false},
      {"check", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'name TEXT NOT NULL', "
                "'name TEXT NOT NULL CHECK (length(name) < 5)') WHERE name = 'students'; PRAGMA writable_schema = OFF;",
       "'students' table has a CHECK constraint", false},
      {"default", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, \"created_at TEXT NOT NULL DEFAULT (datetime('now'))\", "
                  "\"created_at TEXT NOT NULL DEFAULT ('x')\") WHERE name = 'students'; PRAGMA writable_schema = OFF;",
       "different default", false},
      {"legacy trigger", "CREATE TRIGGER spy AFTER INSERT ON students BEGIN DELETE FROM sessions; END;", "trigger 'spy'",
       true},
      {"legacy view", "CREATE VIEW peek AS SELECT * FROM students;", "view 'peek'", true},
      {"legacy check", "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '''NARRATIVE'',', "
                       "'''NARRATIVE'',''SPY'',') WHERE name = 'sessions'; PRAGMA writable_schema = RESET;",
       "This backup's 'sessions' table has a CHECK constraint or generated column that differs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".db";
    // Both kinds of source are older than the latest version, so migrations are still pending when
    // the change has to be noticed. A legacy file gets its change inside legacy_v42; the other
    // kind gets it in a separate step.
    const std::filesystem::path source = c.legacy ? legacy_v42(name, c.sql) : copy_at_version(name, 40);
    if (!c.legacy) exec_on(source, c.sql);
    auto candidate = build(source);
    ASSERT_FALSE(candidate.has_value());
    EXPECT_THAT(candidate.error(), HasSubstr(c.expected));
    EXPECT_THAT(candidate.error(), HasSubstr("Your current database has NOT been changed."));
  }
}

// The sessions definition migration 43 exists to rewrite is the program's own: the database and a
// copy of it once migrated (as its later snapshots are) both restore with their rows.
TEST_F(CandidateTest, AGenuineSchemaFortyTwoDatabaseAndItsMigratedCopyRestore) {
  // copy_at_version inserts only a student, so session n1 comes from the fixture script. Finding
  // it with method ANECDOTAL shows that the row was converted along with the table definition, not
  // dropped.
  auto candidate = build(legacy_v42("v42.db"));
  ASSERT_TRUE(candidate.has_value()) << candidate.error();
  {
    // The inner scope ends this connection before the file is copied below. copy_file takes the
    // main database file alone, so pages still waiting in a -wal file would be missing from the
    // copy.
    db::Connection opened = open_installed(candidate_path());
    EXPECT_EQ(count(opened, "SELECT MAX(version) FROM schema_version"), 57);
    EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM sessions WHERE id = 'n1' AND method = 'ANECDOTAL'"), 1);
    EXPECT_EQ(count(opened, "SELECT COUNT(*) FROM planned_observations WHERE method = 'ANECDOTAL'"), 1);
  }
  std::filesystem::copy_file(candidate_path(), world_.offered("migrated.db"));
  // The right side runs before the assignment, so the first candidate object still exists while
  // the second build replaces the file at the same path.
  candidate = build(world_.offered("migrated.db"));
  EXPECT_TRUE(candidate.has_value()) << candidate.error();
}

// Every constraint of a table counts, not only its CHECKs: a copy of the live database with one
// definition changed is refused with the table and the difference.
TEST_F(CandidateTest, ChangedConstraintsAreRefused) {
  struct Case {
    const char* name;
    const char* table;
    const char* from;
    const char* to;
    const char* expected;
  };
  // These sources are at the latest version, so no migration can hide or repair the change.
  // VARCHAR(20) has the same TEXT affinity as the original column and is refused all the same,
  // because the declared type itself is compared. Collation and deferral are reported for the
  // table as a whole, without naming a column.
  const Case cases[] = {
      {"foreign-key action", "students", "ON DELETE SET NULL", "ON DELETE CASCADE",
       "'students' table declares its foreign key to 'groups' (group_id -> id) with a different ON DELETE"},
      {"not null", "students", "name TEXT NOT NULL", "name TEXT",
       "'students' table declares the 'name' column with a different NOT NULL constraint"},
      {"default", "groups", "sort_order INTEGER DEFAULT 0", "sort_order INTEGER DEFAULT 1",
       "'groups' table declares the 'sort_order' column with a different default"},
      {"collation", "students", "name TEXT NOT NULL", "name TEXT NOT NULL COLLATE NOCASE",
       "'students' table declares a collation or constraint option that differs"},
      {"type", "students", "school TEXT", "school VARCHAR(20)",
       "'students' table declares the 'school' column with a different type"},
      {"deferred foreign key", "sessions", "ON DELETE CASCADE", "ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED",
       "'sessions' table declares a collation or constraint option that differs"},
      {"extra column", "students", "archived_at TEXT", "archived_at TEXT, spy INTEGER NOT NULL DEFAULT 0",
       "'students' table has a 'spy' column that Palisor does not create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path source = world_.computer_key_copy(std::string(c.name) + ".db");
    // The fragments are put into single-quoted SQL strings as they are, so they must not contain a
    // single quote. replace() changes every occurrence within the one table's definition. RESET
    // turns schema writing off and also makes SQLite reload the schema.
    exec_on(source, fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, '{}', '{}') "
                                "WHERE type = 'table' AND name = '{}'; PRAGMA writable_schema = RESET;",
                                c.from, c.to, c.table));
    // Matching the start of the message pins both the table and which difference is reported
    // first, while leaving the rest of the wording free.
    EXPECT_THAT(refusal_of(source), StartsWith(std::string("This backup's ") + c.expected));
  }
}

TEST_F(CandidateTest, TheReferenceComparisonNamesTheTableAndTheDifference) {
  struct Case {
    const char* name;
    const char* sql;
    const char* expected;
  };
  // Turning TEXT into INTEGER changes the column's affinity and gets the "storage type" wording,
  // unlike the VARCHAR(20) case above, which keeps it. A foreign key is identified by its target
  // table and column pair, so removing the clause is reported as a missing constraint.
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

// The declared type is searched for fragments without regard to case: "bigint" contains INT and
// "VARCHAR(20)" contains CHAR. An empty type gives BLOB, and a name with no known fragment, such
// as DECIMAL, falls through to NUMERIC.
TEST(ReferenceSchemaTest, AffinityFollowsSqlitesRules) {
  EXPECT_EQ(restore::column_affinity("VARCHAR(20)"), "TEXT");
  EXPECT_EQ(restore::column_affinity("bigint"), "INTEGER");
  EXPECT_EQ(restore::column_affinity(""), "BLOB");
  EXPECT_EQ(restore::column_affinity("DOUBLE PRECISION"), "REAL");
  EXPECT_EQ(restore::column_affinity("DECIMAL(10,5)"), "NUMERIC");
  EXPECT_EQ(restore::column_affinity("CHARINT"), "INTEGER");  // INT is tested first
}

// A database made by the program's own migrations has to pass both comparisons; if either refused
// it, every genuine backup would be refused too.
TEST(ReferenceSchemaTest, AFreshlyMigratedDatabasePassesAndPrimaryKeysAreOrdered) {
  auto fresh = restore::build_reference_schema();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(restore::verify_against_reference_schema(fresh->handle()).has_value());
  auto latest = restore::historical_schemas(57);
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(restore::refuse_unknown_definitions(fresh->handle(), *latest).has_value());
  // The last number is the column's place in the primary key, counted from 1, with 0 for a column
  // outside it. So b at 2, x at 0 and a at 1 give a, b, whatever order the table lists them in.
  EXPECT_EQ(restore::primary_key_columns({{"b", "", 2}, {"x", "", 0}, {"a", "", 1}}),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(CandidateTest, AForeignKeyViolationStopsTheRestore) {
  const std::filesystem::path source = world_.computer_key_copy("orphan.db");
  // Enforcement is switched off for this connection so that a session for the absent student
  // 'nobody' can be inserted. SQLite does not check rows already stored when a file is opened, so
  // only an explicit check during the build can find it.
  exec_on(source, "PRAGMA foreign_keys = OFF; INSERT INTO sessions (id, student_id, student_name, date, method) VALUES "
                  "('o1', 'nobody', 'N', '2024-01-01', 'ABC');");
  auto candidate = build(source);
  ASSERT_FALSE(candidate.has_value());
  EXPECT_EQ(candidate.error(),
            "This backup has foreign-key violations after migration, so the restore was stopped. Your current database "
            "has NOT been changed.");
}

TEST_F(CandidateTest, AStagingEditedAfterPreviewIsRefusedAndLeavesNoCandidate) {
  // The source is staged directly instead of through build(), because the edit has to fall between
  // staging and building.
  auto staging = restore::stage_restore_source(world_.computer_key_copy("edited.db"), world_.live_db(), world_.faults());
  ASSERT_TRUE(staging.has_value());
  {
    // One byte flipped, so the file differs whatever byte the encrypted page held there.
    std::fstream file(staging->path(), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 5000 must lie inside the file; the check for end of file catches a staging that is
    // too short, where there would be no byte to flip.
    file.seekg(5000);
    const int held = file.get();
    ASSERT_NE(held, std::char_traits<char>::eof());
    // Reading moved the position on by one, so it is set back to overwrite the same byte. A file
    // stream also needs a seek between reading and writing.
    file.seekp(5000);
    file.put(static_cast<char>(held ^ 0xff));
  }
  const auto verified = restore::verify_staged_restore_contents(*staging);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), "The staged restore source contents changed after preview.");
  // Building repeats the content check itself and gives the same message, so it does not depend on
  // the caller having verified first. The refusal must come before a candidate file is left on
  // disk.
  auto candidate = restore::build_restore_candidate(*staging, candidate_path(), nullptr);
  EXPECT_EQ(candidate.error(), "The staged restore source contents changed after preview.");
  EXPECT_FALSE(std::filesystem::exists(candidate_path()));
}

TEST_F(CandidateTest, ALeftoverCandidateIsReplacedAndAStuckSiblingIsNamed) {
  std::ofstream(candidate_path()) << "old";
  // A directory with a file in it can't be deleted by a plain remove, which makes this sibling
  // stuck on every platform. The plain file "old" at the candidate path itself is the leftover
  // that can be replaced.
  std::filesystem::create_directory(restore::with_suffix(candidate_path(), "-wal"));
  std::ofstream(restore::with_suffix(candidate_path(), "-wal") / "pin") << "x";
  auto candidate = build(world_.computer_key_copy("copy.db"));
  ASSERT_FALSE(candidate.has_value());
  EXPECT_THAT(candidate.error(), StartsWith("Could not remove the leftover file"));
  EXPECT_THAT(candidate.error(), HasSubstr("palisor.db.restoring-wal"));
  // With the obstacle gone the next build has to succeed, so the earlier failure must not leave
  // anything behind that blocks a retry.
  std::filesystem::remove_all(restore::with_suffix(candidate_path(), "-wal"));
  EXPECT_TRUE(build(world_.computer_key_copy("copy2.db")).has_value());
}

}  // namespace
}  // namespace palisor::testing

// A new database built by the 57 steps: its schema against the committed reference, its integrity,
// a second run that changes nothing, and the constraints and cascades the tables declare.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "db/custody.hpp"

#include "migration_fixture.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

using db::migrations::run_migrations;

// Runs the full table of steps on an empty encrypted file, compares the result with the stored
// reference, and then runs it again to show that a current database is left untouched. The second
// half depends on the first having ended at version 57.
TEST(Schema, NewDatabaseMigratesToLatestAndMatchesReference) {
  TempDir dir;
  // An encrypted file opened like the program's live databases (foreign keys on, write-ahead log).
  std::array<std::uint8_t, db::DatabaseKey::kSize> key_bytes{};
  key_bytes.fill(0x42);
  auto connection =
      db::open_keyed_connection(dir / "palisor.db", db::OpenMode::Live, db::KeySource::raw(db::DatabaseKey(key_bytes)));
  ASSERT_TRUE(connection.has_value()) << db::open_error_message(connection.error());
  sqlite3* const handle = connection->handle();
  // The log size check further down means something only if the live mode really switched the
  // write-ahead log on.
  ASSERT_EQ(value(handle, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(run_migrations(handle).has_value());

  // Builds "1,2,...,57" on both sides. The inner query sorts before the values are joined, so a
  // gap or an extra version shows up in the text.
  EXPECT_EQ(
      rows(handle, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)").front(),
      [] {
        std::string all;
        for (int v = 1; v <= 57; ++v) all += (v > 1 ? "," : "") + std::to_string(v);
        return all;
      }());
  // The pattern is the date and time form that SQLite's datetime('now') writes, with a space in
  // the middle and no fraction. A row in another form would lower the count below 57.
  EXPECT_EQ(value(handle,
                  "SELECT count(*) FROM schema_version WHERE applied_at GLOB "
                  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            "57");
  EXPECT_TRUE(rows(handle, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(value(handle, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(handle, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), "19");
  // The name filter leaves out the indexes SQLite creates by itself for keys, whose names begin
  // with sqlite_autoindex_.
  EXPECT_EQ(value(handle, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name GLOB 'idx_*'"), "21");

  const std::string dump = schema_dump(handle);
  const std::string reference = read_test_file("migrations/schema_v57.txt");
  // The dump is too long to be useful in a failure message, so a mismatch writes it to a file that
  // can be compared with the reference.
  if (dump != reference) {
    const auto written = dir.path().parent_path() / "palisor-schema-v57-actual.txt";
    std::ofstream(written) << dump;
    ADD_FAILURE() << "schema differs from tests/migrations/schema_v57.txt; the actual dump is in " << written;
  }

  // The checkpoint after the credential step truncated the write-ahead log.
  EXPECT_EQ(std::filesystem::file_size(dir / "palisor.db-wal"), 0u);

  // The two counters complement each other: the cookie reveals a schema change, and the change
  // total reveals inserted, updated or deleted rows. The reads in between move neither of them.
  const auto cookie = value(handle, "PRAGMA schema_version");
  const auto changes = sqlite3_total_changes64(handle);
  ASSERT_TRUE(run_migrations(handle).has_value());
  EXPECT_EQ(value(handle, "PRAGMA schema_version"), cookie);
  EXPECT_EQ(sqlite3_total_changes64(handle), changes);
  EXPECT_EQ(value(handle, "SELECT count(*) FROM schema_version"), "57");
  EXPECT_EQ(schema_dump(handle), dump);
}

// Gives each test its own in-memory database at the latest schema. Student st1 has a row in each
// table filled here that points at a student, while st2 has just the planned observation p2, so
// deletions can be told apart by owner. A test that needs more children adds them itself.
class SchemaAt57 : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_plain(":memory:");
    ASSERT_TRUE(run_migrations(db_.get()).has_value());
    exec(db_.get(), R"sql(
      INSERT INTO groups (id, name) VALUES ('g1', 'Group');
      INSERT INTO students (id, name, group_id) VALUES ('st1', 'Ada', 'g1'), ('st2', 'Bo', NULL);
      INSERT INTO sessions (id, student_id, student_name, date, method) VALUES ('se1', 'st1', 'Ada', '2024-05-01', 'ABC');
      INSERT INTO portraits (student_id) VALUES ('st1');
      INSERT INTO interventions (id, student_id, phase) VALUES ('i1', 'st1', 'B');
      INSERT INTO student_definitions (id, student_id, scope) VALUES ('d1', 'st1', 'x');
      INSERT INTO student_abc_tags (id, student_id) VALUES ('t1', 'st1');
      INSERT INTO planned_observations (id, student_id, student_name, method, completed_session_id)
        VALUES ('p1', 'st1', 'Ada', 'ABC', 'se1'), ('p2', 'st2', 'Bo', 'anything at all', NULL);
      INSERT INTO checked_out_observations (token, student_id, label, manifest) VALUES ('c1', 'st1', 'L', 'M');
      INSERT INTO figures (id, filing_student_id, content) VALUES ('f1', 'st1', '{}');
      INSERT INTO figure_participants (figure_id, student_id) VALUES ('f1', 'st1');
      INSERT INTO student_fba_claims (student_id, behavior_name, chosen_function) VALUES ('st1', 'hit', 'escape');
    )sql");
  }

  // Returns the raw SQLite code, because exec would turn an expected refusal into a test failure.
  int run(const std::string& sql) { return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr); }

  Db db_;
};

TEST_F(SchemaAt57, DeletingAStudentCascadesExactlyWhereDeclared) {
  ASSERT_EQ(run("DELETE FROM students WHERE id = 'st1'"), SQLITE_OK);
  for (const char* table : {"sessions", "portraits", "interventions", "student_definitions", "student_abc_tags",
                            "checked_out_observations"}) {
    EXPECT_EQ(value(db_.get(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // p1 goes with its student, although its link to a deleted session would by itself just be set
  // to NULL. p2 belongs to st2 and shows that the deletion does not reach further.
  EXPECT_EQ(value(db_.get(), "SELECT group_concat(id) FROM planned_observations"), "p2");
  // No reference: the schema leaves these alone.
  EXPECT_EQ(value(db_.get(), "SELECT count(*) FROM figures"), "1");
  EXPECT_EQ(value(db_.get(), "SELECT count(*) FROM figure_participants"), "1");
  EXPECT_EQ(value(db_.get(), "SELECT count(*) FROM student_fba_claims"), "1");
}

TEST_F(SchemaAt57, ReferencesWithoutActionRefuseDeletingTheStudent) {
  // Each case gives st2 one child whose reference has no delete action. In the second, the session
  // belongs to st1, so the entry's own reference to st2 is the one that refuses.
  const std::vector<std::string> children = {
      "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
      "entered_at) "
      "VALUES ('a1', 'st2', 'n', 'r', 'f', 'e', 't')",
      "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
      "entered_at) "
      "VALUES ('a1', 'st1', 'n', 'r', 'f', 'e', 't'); "
      "INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, antecedent_categories, "
      "behavior, consequence_categories, created_at, updated_at) VALUES ('e1', 'a1', 'st2', 'd', 's', '[]', 'b', '[]', "
      "'c', 'u')",
      "INSERT INTO interviews (id, student_id, created_at, status) VALUES ('v1', 'st2', 'c', 'new')",
  };
  for (const auto& child : children) {
    // The savepoint lets each case start from the same rows; without it the id 'a1' would collide
    // in the second case, and earlier children would go on blocking the delete.
    exec(db_.get(), "SAVEPOINT child");
    exec(db_.get(), child);
    EXPECT_EQ(run("DELETE FROM students WHERE id = 'st2'"), SQLITE_CONSTRAINT) << child;
    // The primary code is the same for all constraint kinds; the extended code shows that a
    // foreign key was the reason and not a check or a duplicate id.
    EXPECT_EQ(sqlite3_extended_errcode(db_.get()), SQLITE_CONSTRAINT_FOREIGNKEY);
    // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE is needed to close it
    // before the next round.
    exec(db_.get(), "ROLLBACK TO child; RELEASE child");
  }
  // With the children rolled back the same delete succeeds, so they alone caused the refusals. The
  // remaining p2 is no obstacle, since planned observations cascade.
  EXPECT_EQ(run("DELETE FROM students WHERE id = 'st2'"), SQLITE_OK);
}

// Covers parents other than students: a deleted session or group empties the link and keeps the
// row, while a deleted indirect session takes its entries with it.
TEST_F(SchemaAt57, SetNullAndCascadeOfOtherParents) {
  exec(db_.get(), "DELETE FROM sessions WHERE id = 'se1'");
  EXPECT_EQ(value(db_.get(), "SELECT completed_session_id FROM planned_observations WHERE id = 'p1'"), "NULL");
  exec(db_.get(), "DELETE FROM groups WHERE id = 'g1'");
  EXPECT_EQ(value(db_.get(), "SELECT group_id FROM students WHERE id = 'st1'"), "NULL");
  exec(db_.get(),
       "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
       "entered_at) "
       "VALUES ('a1', 'st2', 'n', 'r', 'f', 'e', 't');"
       "INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, antecedent_categories, "
       "behavior, consequence_categories, created_at, updated_at) VALUES ('e1', 'a1', 'st2', 'd', 's', '[]', 'b', "
       "'[]', 'c', 'u');"
       "DELETE FROM indirect_abc_sessions WHERE id = 'a1';");
  // Student st2 still exists, so the entry disappeared through its session reference.
  EXPECT_EQ(value(db_.get(), "SELECT count(*) FROM indirect_abc_entries"), "0");
}

TEST_F(SchemaAt57, ChecksAndDefaults) {
  // The method is part of the id, so each insert has its own primary key and a failure can come
  // only from the check on method.
  for (const char* method : {"WHOLE_INTERVAL", "PARTIAL_INTERVAL", "MOMENTARY_TIME", "FREQUENCY", "ABC", "ANECDOTAL",
                             "DURATION", "LATENCY", "MANUAL_SUMMARY"}) {
    EXPECT_EQ(run(std::string("INSERT INTO sessions (id, student_id, student_name, date, method) VALUES ('m-") +
                  method + "', 'st1', 'Ada', 'd', '" + method + "')"),
              SQLITE_OK)
        << method;
  }
  // NARRATIVE is the retired name of ANECDOTAL, and the lower-case word shows that the check
  // respects case. Both inserts can share the id 'bad' because neither leaves a row.
  for (const char* method : {"NARRATIVE", "anecdotal"}) {
    EXPECT_EQ(run(std::string("INSERT INTO sessions (id, student_id, student_name, date, method) VALUES ('bad', 'st1', "
                              "'Ada', 'd', '") +
                  method + "')"),
              SQLITE_CONSTRAINT)
        << method;
  }
  EXPECT_EQ(value(db_.get(), "SELECT behaviors || '|' || data || '|' || peer_enabled FROM sessions WHERE id = 'se1'"),
            "[]|[]|0");
  exec(db_.get(), "INSERT INTO settings (key) VALUES ('k')");
  EXPECT_EQ(value(db_.get(), "SELECT value FROM settings WHERE key = 'k'"), "{}");
  // The status 'lost' is accepted here but refused at schema 19, as the SchemaSteps test below
  // shows.
  EXPECT_EQ(run("INSERT INTO checked_out_observations (token, student_id, label, manifest, status) "
                "VALUES ('c2', 'st1', 'L', 'M', 'lost')"),
            SQLITE_OK);
  // c1 was inserted without a status, so this reads the column default.
  EXPECT_EQ(value(db_.get(), "SELECT status FROM checked_out_observations WHERE token = 'c1'"), "checked-out");
  exec(db_.get(),
       "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
       "entered_at) "
       "VALUES ('a1', 'st2', 'n', 'r', 'f', 'e', 't');");
  // No severity is given, which the schema at version 55 still refuses.
  EXPECT_EQ(run("INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, "
                "antecedent_categories, behavior, consequence_categories, created_at, updated_at) "
                "VALUES ('e1', 'a1', 'st2', 'd', 's', '[]', 'b', '[]', 'c', 'u')"),
            SQLITE_OK);
  exec(db_.get(), "INSERT INTO rooms (id, data) VALUES ('r1', '{}')");
  // Yields 1 only when both halves hold: the default has the form with 'T', milliseconds and 'Z',
  // unlike applied_at, and both columns got the same instant from the one insert.
  EXPECT_EQ(value(db_.get(),
                  "SELECT created_at GLOB "
                  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' "
                  "AND updated_at = created_at FROM rooms"),
            "1");
}

// Stops at chosen versions to show that a constraint was really present before a later step
// relaxed it. Testing the final schema alone could not tell a relaxed rule from one that had never
// existed.
TEST(SchemaSteps, EarlierVersionsRefuseWhatLaterStepsAllow) {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 19);
  exec(db.get(), "INSERT INTO students (id, name) VALUES ('st1', 'Ada')");
  EXPECT_NE(sqlite3_exec(db.get(),
                         "INSERT INTO checked_out_observations (token, student_id, label, manifest, status) "
                         "VALUES ('c1', 'st1', 'L', 'M', 'lost')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  // migrate_to continues from version 19 here; the student inserted at that stage is carried along
  // and serves as the parent of the new rows.
  migrate_to(db.get(), 55);
  exec(db.get(),
       "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
       "entered_at) "
       "VALUES ('a1', 'st1', 'n', 'r', 'f', 'e', 't');");
  const std::string entry_without_severity =
      "INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, antecedent_categories, "
      "behavior, consequence_categories, created_at, updated_at) VALUES ('e1', 'a1', 'st1', 'd', 's', '[]', 'b', '[]', "
      "'c', 'u')";
  // The refused insert leaves no row, so the same statement with the same id can be tried again at
  // version 57.
  EXPECT_NE(sqlite3_exec(db.get(), entry_without_severity.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // This row satisfies the stricter schema and travels through the rebuild, with values in the
  // columns that are read back afterwards.
  exec(db.get(),
       "INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, antecedent_categories, "
       "behavior, severity, consequence_categories, created_at, updated_at, behavior_ids) "
       "VALUES ('e0', 'a1', 'st1', 'd', 's', '[]', 'b', 'high', '[]', 'c', 'u', '[\"x\"]')");

  migrate_to(db.get(), 57);
  // The statement that failed at version 55 must now succeed; exec fails the test if it does not.
  exec(db.get(), entry_without_severity);
  // The rebuild kept the earlier row whole; the new column starts empty.
  EXPECT_EQ(value(db.get(),
                  "SELECT severity || '|' || behavior_ids || '|' || ifnull(setting_note, 'NULL') "
                  "FROM indirect_abc_entries WHERE id = 'e0'"),
            "high|[\"x\"]|NULL");
  EXPECT_TRUE(rows(db.get(), "PRAGMA foreign_key_check").empty());
}

// Follows single rows through the steps that rebuild or fill tables, stopping just before and just
// after each one so that a difference can be put down to that step.
TEST(SchemaSteps, RebuildsKeepRowsAndTheBackfillStampsOnlyReturnedCheckouts) {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 3);
  exec(db.get(), R"sql(
    INSERT INTO students (id, name) VALUES ('st1', 'Ada');
    INSERT INTO sessions (id, student_id, student_name, date, method, behaviors, duration, data, session_notes,
                          created_at, updated_at, summary_data, ai_summary, activity_log)
      VALUES ('se1', 'st1', 'Ada', '2024-01-02', 'FREQUENCY', '["hit"]', 5, '{"k":1}', 'note',
              '2024-01-02 10:00:00', '2024-01-02 11:00:00', 'sum', 'ai', 'log');
  )sql");
  // Reading all columns gives one text with each value in column order, so a lost, changed or
  // swapped column in the rebuilt table breaks the comparison.
  const std::string before = value(db.get(), "SELECT * FROM sessions");
  migrate_to(db.get(), 4);
  EXPECT_EQ(value(db.get(), "SELECT * FROM sessions"), before);
  // The rebuilt table must take this method; a refusal fails the test inside exec.
  exec(db.get(),
       "INSERT INTO sessions (id, student_id, student_name, date, method) VALUES ('se2', 'st1', 'Ada', 'd', "
       "'MOMENTARY_TIME')");

  migrate_to(db.get(), 19);
  // The two times of c1 differ on purpose: the result then shows which one the backfill copied.
  exec(db.get(), R"sql(
    INSERT INTO checked_out_observations (token, student_id, label, manifest, checked_out_at, status, status_changed_at)
      VALUES ('c1', 'st1', 'L', 'M', '2024-01-01 00:00:00', 'returned', '2024-02-01 00:00:00'),
             ('c2', 'st1', 'L', 'M', '2024-01-01 00:00:00', 'checked-out', '2024-01-01 00:00:00');
  )sql");
  migrate_to(db.get(), 25);
  // Set at version 25, just before the step under test, to see that the hash survives it.
  exec(db.get(), "UPDATE checked_out_observations SET returned_manifest_sha = 'sha' WHERE token = 'c1'");
  migrate_to(db.get(), 26);
  // The returned checkout c1 gets its status change time, 2024-02-01, as reviewed_at and not the
  // checkout time of 2024-01-01. c2 is still out, so its reviewed_at stays NULL.
  EXPECT_EQ(rows(db.get(),
                 "SELECT token, status, ifnull(reviewed_at, 'NULL'), returned_manifest_sha "
                 "FROM checked_out_observations ORDER BY token"),
            (std::vector<std::string>{"c1|returned|2024-02-01 00:00:00|sha", "c2|checked-out|NULL|NULL"}));
}

}  // namespace
}  // namespace palisor::testing

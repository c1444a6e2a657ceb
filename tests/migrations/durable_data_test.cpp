// Durable-data evidence: what verification accepts and what it names as a loss, the clean-up of
// its temporary tables, the count fallback and the verdict lines of the start-up.
#include <gtest/gtest.h>

#include "db/durable_data.hpp"
#include "migration_fixture.hpp"

namespace palisor::db::durable_data {
// GoogleTest finds PrintTo by the namespace of the argument's type, so these two stand in
// durable_data and not beside the tests.
void PrintTo(const DurableViolation& v, std::ostream* out) { *out << v.table << " / " << invariant_name(v.invariant); }
void PrintTo(const DataLoss& loss, std::ostream* out) { *out << loss.table << " / " << loss.invariant; }
}  // namespace palisor::db::durable_data

namespace palisor::testing {
namespace {

namespace dd = db::durable_data;
using dd::DurableInvariant;
using dd::DurableViolation;

// Lists the evidence copies still present on this connection, so an empty result shows that they
// were cleaned up. They are temporary tables, hence sqlite_temp_schema. GLOB takes the underscores
// literally, where LIKE would match any character for each.
std::vector<std::string> evidence_tables(sqlite3* db) {
  return rows(
      db,
      "SELECT name FROM sqlite_temp_schema WHERE type = 'table' AND name GLOB '__palisor_durable_evidence_v1_*' "
      "ORDER BY name");
}

// A database at version 42 with rows in every table that a rewrite touches.
Db rewrite_base() {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 42);
  // With the three students added below, the fixture's rows make up the 4 students and 2 sessions
  // that the verdict tests count on.
  exec(db.get(), read_test_file("fixtures/legacy_schema/v42_narrative_sessions.sql"));
  // Several rows come in pairs that test a rule from both sides. 'p-xe' holds a pronoun outside
  // the offered choices and 'p-he' one within them; 'email_oauth_refresh' merely resembles the
  // retired keys; 'rooms:bad' cannot be parsed as a room. The two discarded bundles share their
  // token, so only the full composite key tells them apart.
  exec(db.get(), R"sql(
    INSERT INTO groups (id, name, sort_order) VALUES ('g1', 'Group', 1);
    INSERT INTO students (id, name, pronouns) VALUES ('p-xe', 'abc', 'xe/xem/xyr'), ('p-he', 'Al', 'he/him/his'),
                                                     ('p-null', 'Di', NULL);
    INSERT INTO settings (key, value) VALUES ('email_oauth_provider', '"p"'), ('email_oauth_refresh_work', '"t"'),
      ('email_oauth_refresh', '"kept"'), ('rooms:r1', '{"n":1}'), ('rooms:bad', 'not json'), ('theme', '"dark"');
    INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('t', 'a'), ('t', 'b');
    INSERT INTO interviews (id, student_id, created_at, status, document) VALUES ('v1', 'st1', 'c', 'done', 'doc');
    INSERT INTO figures (id, filing_student_id, content) VALUES ('f1', 'st1', '{}');
  )sql");
  return db;
}

struct RewriteCase {
  const char* name;
  const char* change;  // what the "migration" did
  // The version that verification is told the run started from. The database itself stays at 42,
  // so a case can place its change before or after a rewrite's migration by this number alone.
  std::int64_t before;
  // No value means that the change has to be accepted.
  std::optional<DurableViolation> expected;
};

// Shows a failing case by its name in the test output instead of as raw bytes.
void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

class Rewrites : public ::testing::TestWithParam<RewriteCase> {};

// The order matters: the evidence has to be captured before the change, as verification compares
// the current rows with that copy.
TEST_P(Rewrites, VerificationAcceptsOnlyTheRewritesOfTheRun) {
  const RewriteCase& c = GetParam();
  Db db = rewrite_base();
  auto evidence = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(evidence.has_value()) << evidence.error();
  exec(db.get(), c.change);
  EXPECT_EQ(dd::verify_durable_evidence(*evidence, db.get(), c.before, 57), c.expected);
  // The copies are gone after an accepted change and after a violation alike.
  EXPECT_TRUE(evidence_tables(db.get()).empty());
}

const auto kUnknown = dd::kUnknownVersion;
DurableViolation violation(const char* table, DurableInvariant invariant) { return {table, invariant}; }

// A rewrite is excused only if the run started below its migration. Clearing 'p-xe' passes from 48
// and is a loss from 49; the same edge lies at 42 and 43 for methods, 27 and 28 for credentials,
// 14 and 15 for rooms. From 14 a readable room must have moved with its text unchanged, so one
// added space in the JSON is a violation; from 15 it may still stand in settings but must not be
// missing from both places. The rebuild of groups turns the integer 1 into the text '1', which
// counts as changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrites,
    ::testing::Values(
        RewriteCase{"Nothing", "SELECT 1", 42, std::nullopt},
        RewriteCase{"UnknownPronounCleared", "UPDATE students SET pronouns = NULL WHERE id = 'p-xe'", 48, std::nullopt},
        RewriteCase{"OfferedPronounCleared", "UPDATE students SET pronouns = NULL WHERE id = 'p-he'", 48,
                    violation("students", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"PronounClearedOutsideItsMigration", "UPDATE students SET pronouns = NULL WHERE id = 'p-xe'", 49,
                    violation("students", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"CaseOfANameChanged", "UPDATE students SET name = 'ABC' WHERE id = 'p-xe'", 42,
                    violation("students", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"NarrativeBecomesAnecdotal",
                    "UPDATE sessions SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE';"
                    "UPDATE planned_observations SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE'",
                    42, std::nullopt},
        // An unreadable version counts as below every rewrite's migration.
        RewriteCase{
            "EveryRewriteWithUnreadableVersion",
            "UPDATE sessions SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE';"
            "UPDATE students SET pronouns = NULL WHERE id = 'p-xe';"
            "DELETE FROM settings WHERE key = 'email_oauth_provider';"
            "DELETE FROM settings WHERE key = 'rooms:r1'; INSERT INTO rooms (id, data) VALUES ('r1', '{\"n\":1}')",
            kUnknown, std::nullopt},
        RewriteCase{"NarrativeBecomesSomethingElse", "UPDATE sessions SET method = 'ABC' WHERE method = 'NARRATIVE'",
                    42, violation("sessions", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"NarrativeRewriteOfAnotherColumn",
                    "UPDATE sessions SET context = 'ANECDOTAL' WHERE context = 'NARRATIVE'", 42,
                    violation("sessions", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"NarrativeRewriteOutsideItsMigration",
                    "UPDATE planned_observations SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE'", 43,
                    violation("planned_observations", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"RetiredCredentialsDeleted",
                    "DELETE FROM settings WHERE key IN ('email_oauth_provider', 'email_oauth_refresh_work')", 27,
                    std::nullopt},
        RewriteCase{"KeyThatOnlyLooksRetiredDeleted", "DELETE FROM settings WHERE key = 'email_oauth_refresh'", 27,
                    violation("settings", DurableInvariant::MissingIdentity)},
        RewriteCase{"RetiredCredentialDeletedOutsideItsMigration",
                    "DELETE FROM settings WHERE key = 'email_oauth_provider'", 28,
                    violation("settings", DurableInvariant::MissingIdentity)},
        RewriteCase{"UnparseableRoomRowMustStayInSettings", "DELETE FROM settings WHERE key = 'rooms:bad'", 14,
                    violation("settings", DurableInvariant::MissingIdentity)},
        RewriteCase{"LegacyRoomStillInSettingsAfterItsMigration", "SELECT 1", 15, std::nullopt},
        RewriteCase{"LegacyRoomLostAfterItsMigration", "DELETE FROM settings WHERE key = 'rooms:r1'", 15,
                    violation("settings -> rooms", DurableInvariant::MissingIdentity)},
        RewriteCase{
            "LegacyRoomMoved",
            "DELETE FROM settings WHERE key = 'rooms:r1'; INSERT INTO rooms (id, data) VALUES ('r1', '{\"n\":1}')", 14,
            std::nullopt},
        RewriteCase{
            "LegacyRoomMovedWithOtherData",
            "DELETE FROM settings WHERE key = 'rooms:r1'; INSERT INTO rooms (id, data) VALUES ('r1', '{\"n\": 1}')", 14,
            violation("settings -> rooms", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"LegacyRoomNotMovedByItsMigration", "SELECT 1", 14,
                    violation("settings -> rooms", DurableInvariant::MissingIdentity)},
        RewriteCase{"OneRowOfACompositeKeyLost",
                    "DELETE FROM discarded_bundles WHERE token = 't' AND manifest_sha256 = 'b'", 42,
                    violation("discarded_bundles", DurableInvariant::MissingIdentity)},
        RewriteCase{"StorageClassChangedByARebuild",
                    "PRAGMA foreign_keys = OFF;"
                    "CREATE TABLE groups_new (id TEXT PRIMARY KEY, name TEXT NOT NULL, sort_order TEXT, "
                    "  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                    "INSERT INTO groups_new SELECT * FROM groups; DROP TABLE groups;"
                    "ALTER TABLE groups_new RENAME TO groups; PRAGMA foreign_keys = ON;",
                    42, violation("groups", DurableInvariant::CriticalValueChanged)},
        RewriteCase{"ColumnAdded", "ALTER TABLE interviews ADD COLUMN extra TEXT DEFAULT 'x'", 42, std::nullopt},
        RewriteCase{"ColumnRemoved", "ALTER TABLE interviews DROP COLUMN document", 42,
                    violation("interviews", DurableInvariant::InvariantUnavailable)},
        RewriteCase{"TableDropped", "DROP TABLE figures", 42,
                    violation("figures", DurableInvariant::InvariantUnavailable)}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(Evidence, EmptyDatabaseCapturesNothingAndVerifies) {
  Db db = open_plain(":memory:");
  auto evidence = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(evidence.has_value()) << evidence.error();
  // Missing tables are no error for the capture: it succeeds with an empty list, so a first start
  // with a new file is not reported as a loss.
  EXPECT_TRUE(evidence->tables.empty());
  EXPECT_FALSE(evidence->rooms_evidence_table.has_value());
  // Tables that only the migrations create have no evidence and are not checked.
  ASSERT_TRUE(db::migrations::run_migrations(db.get()).has_value());
  EXPECT_EQ(dd::verify_durable_evidence(*evidence, db.get(), 0, 57), std::nullopt);
}

TEST(Evidence, CaptureRecordsWholeRowsAndKeysInKeyOrder) {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 57);
  auto evidence = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(evidence.has_value()) << evidence.error();
  std::vector<std::string> captured;
  for (const auto& table : evidence->tables) captured.push_back(table.table);
  std::vector<std::string> expected;
  // The expected list is drawn from the inventory itself, so the comparison checks both which
  // tables are captured and that they keep the inventory's order.
  for (const auto& entry : dd::durable_table_inventory()) {
    if (entry.is_protected) expected.push_back(std::string(entry.table));
  }
  EXPECT_EQ(captured, expected);
  // The index follows the inventory's order. The name is asserted first, so an inventory that has
  // shifted stops the test here instead of failing on the wrong table's columns.
  const auto& bundles = evidence->tables.at(15);
  ASSERT_EQ(bundles.table, "discarded_bundles");
  EXPECT_EQ(bundles.key_columns, (std::vector<std::string>{"token", "manifest_sha256"}));
  EXPECT_EQ(bundles.columns, (std::vector<std::string>{"token", "manifest_sha256", "discarded_at"}));
  // A count of columns, not the schema version: the copy has to hold the whole width of the row,
  // not just its key.
  EXPECT_EQ(evidence->tables.at(2).columns.size(), 57u);
  EXPECT_TRUE(bundles.evidence_table.starts_with(dd::kEvidencePrefix));
  EXPECT_TRUE(bundles.evidence_table.ends_with("_discarded_bundles"));
  EXPECT_EQ(evidence_tables(db.get()).size(), 19u);  // 18 protected tables and the legacy rooms
  // Nothing was written to the database file.
  EXPECT_EQ(value(db.get(), "SELECT count(*) FROM sqlite_schema WHERE name GLOB '__palisor*'"), "0");
}

TEST(Evidence, ASecondCaptureTakesAFreshNamespace) {
  Db db = open_plain(":memory:");
  migrate_to(db.get(), 57);
  auto first = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(first.has_value());
  // Occupy the namespace that the counter hands out next.
  const std::string first_name = first->tables.front().evidence_table;  // prefix, number, "_groups"
  // Cuts out the digits between the prefix and the next underscore. A first table named prefix,
  // "7", "_groups" gives "7", so the namespace to occupy is the prefix followed by "8_".
  const std::string number = first_name.substr(
      dd::kEvidencePrefix.size(), first_name.find('_', dd::kEvidencePrefix.size()) - dd::kEvidencePrefix.size());
  const std::string next = std::string(dd::kEvidencePrefix) + std::to_string(std::stoull(number) + 1) + "_";
  // One table under the prefix is enough to occupy the namespace, even though its ending matches
  // no protected table.
  exec(db.get(), "CREATE TEMP TABLE \"" + next + "squatter\" (x)");

  auto second = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(second.has_value());
  const std::string second_name = second->tables.front().evidence_table;
  EXPECT_NE(second_name, first_name);
  EXPECT_FALSE(second_name.starts_with(next));
  // Both captures are verified in turn, so cleaning up after the first must leave the second one's
  // copies in place.
  EXPECT_EQ(dd::verify_durable_evidence(*first, db.get(), 57, 57), std::nullopt);
  EXPECT_EQ(dd::verify_durable_evidence(*second, db.get(), 57, 57), std::nullopt);
  // The squatter survives: verification removes the copies of its own evidence and not everything
  // that bears the common prefix.
  EXPECT_EQ(evidence_tables(db.get()), (std::vector<std::string>{next + "squatter"}));
}

// Groups comes first in the capture and is valid, so its copy can already exist when students is
// refused for its missing primary key. A failure has to take such earlier copies away too, since
// the caller gets no evidence with which to clean up.
TEST(Evidence, AFailedCaptureRemovesWhatItCreated) {
  Db db = open_plain(":memory:");
  exec(db.get(),
       "CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT); INSERT INTO groups VALUES ('g', 'n');"
       "CREATE TABLE students (id TEXT, name TEXT)");
  const auto evidence = dd::capture_durable_evidence(db.get());
  ASSERT_FALSE(evidence.has_value());
  EXPECT_EQ(evidence.error(), "protected table students has no primary key");
  EXPECT_TRUE(evidence_tables(db.get()).empty());

  Db rooms = open_plain(":memory:");
  // The room's value is stored as a blob instead of text. The inspection has to report that as an
  // error and not pass over the row, as a room left out would go unchecked later.
  exec(rooms.get(),
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES ('rooms:x', x'7b7d')");
  const auto failed = dd::capture_durable_evidence(rooms.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not inspect legacy room settings: ")) << failed.error();
  EXPECT_TRUE(evidence_tables(rooms.get()).empty());
}

TEST(Evidence, Helpers) {
  // A quote inside an SQL identifier is written twice; otherwise it would end the name early.
  EXPECT_EQ(dd::quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(dd::quote_identifier("students"), "\"students\"");
  // The column expression is put into the text as given, so a caller can qualify it with a table
  // alias. NULL is excluded first, as there is no pronoun to clear in such a row.
  EXPECT_EQ(dd::pronoun_choice_predicate("old.pronouns"),
            "old.pronouns IS NOT NULL AND old.pronouns NOT IN ('he/him/his', 'she/her/her', 'they/them/their')");
  Db db = open_plain(":memory:");
  EXPECT_EQ(dd::query_has_row(db.get(), "SELECT 1"), true);
  EXPECT_EQ(dd::query_has_row(db.get(), "SELECT 1 WHERE 0"), false);
  // SQLite would read an unbound parameter as NULL and return a row; the helper has to give an
  // error here, distinct from the plain false above.
  EXPECT_FALSE(dd::query_has_row(db.get(), "SELECT ?1").has_value());
  EXPECT_EQ(dd::durable_table_exists(db.get(), "students"), false);

  // Strict equality: same storage class and bytes; NULL equals NULL only.
  const auto equal = [&](const char* old_value, const char* current_value) {
    return value(db.get(), std::string("SELECT ") + dd::column_equality_predicate("v") + " FROM (SELECT " + old_value +
                               " AS v) old, (SELECT " + current_value + " AS v) current");
  };
  EXPECT_EQ(equal("NULL", "NULL"), "1");
  EXPECT_EQ(equal("'abc'", "'abc'"), "1");
  // A plain SQL comparison would call 1 and 1.0 equal, which is why the storage class has to be
  // compared as well.
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"1", "'1'"}, {"1", "1.0"}, {"'abc'", "'ABC'"}, {"NULL", "''"}, {"'1'", "x'31'"}}) {
    // Compared with "1" and not with "0", because an SQL comparison that involves NULL can give
    // NULL instead of false.
    EXPECT_NE(equal(a, b), "1") << a << " vs " << b;
  }
}

// The arguments are students before and after, then sessions before and after. In the first call
// both pairs fall, 5 to 4 and 10 to 9, and only students is named.
TEST(RowCountDrop, StudentsFirstAndUnknownCountsDisableTheirPair) {
  using dd::detect_row_count_drop;
  EXPECT_EQ(detect_row_count_drop(5, 4, 10, 9), dd::RowCountDrop{"students"});
  EXPECT_EQ(detect_row_count_drop(5, 5, 10, 9), dd::RowCountDrop{"sessions"});
  EXPECT_EQ(detect_row_count_drop(5, 6, 10, 10), std::nullopt);
  // A count of -1 means unknown. It switches off its own pair only, so the fall of sessions from
  // 10 to 9 is still found.
  EXPECT_EQ(detect_row_count_drop(-1, 0, 10, 9), dd::RowCountDrop{"sessions"});
  // Taken as a number, -1 after 5 would look like a drop; as an unknown count it must not raise
  // one.
  EXPECT_EQ(detect_row_count_drop(5, -1, -1, 0), std::nullopt);
}

// Valid as SQL, so the migration run reports success and the missing row 'n1' can be noticed only
// by looking at the data afterwards.
std::expected<void, db::SqlError> pauses_step_losing_a_session(sqlite3* db) {
  return db::exec_batch(db, "ALTER TABLE sessions ADD COLUMN pauses TEXT; DELETE FROM sessions WHERE id = 'n1';");
}

TEST(Verdict, AStepThatDropsARowIsNamedInTheAlert) {
  Db db = rewrite_base();
  // The order is students before and after, then sessions before and after. Three students come
  // from the inserts of rewrite_base() and one from its fixture; the counts after the run are
  // still unknown and stay at -1 until it has finished.
  const dd::ProtectedCounts before_counts{3 + 1, -1, 2, -1};
  auto evidence = dd::capture_durable_evidence(db.get());
  ASSERT_TRUE(evidence.has_value());
  const auto steps = steps_with(50, pauses_step_losing_a_session);
  ASSERT_TRUE(db::migrations::run_migrations(db.get(), steps).has_value());

  dd::ProtectedCounts counts = before_counts;
  counts.students_after = std::stoll(value(db.get(), "SELECT count(*) FROM students"));
  counts.sessions_after = std::stoll(value(db.get(), "SELECT count(*) FROM sessions"));
  ::testing::internal::CaptureStderr();
  // Here the evidence can be verified, so nothing is written to stderr and the loss comes back as
  // a value; the caller builds its line from that.
  const auto loss = dd::judge_migration_outcome(*evidence, db.get(), 42, 57, counts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dd::capture_failed_line("protected table x has no primary key"),
            "[snapshots] pre-migration durable-data evidence unavailable: protected table x has no primary key");
  // The session count also fell, from 2 to 1, yet the invariant is MissingIdentity and not
  // RowCountDrop: verified evidence takes precedence over the counts.
  ASSERT_EQ(loss, (dd::DataLoss{"sessions", "MissingIdentity"}));
  EXPECT_TRUE(evidence_tables(db.get()).empty());

  // The last argument tells whether a verified backup exists. Without one the line ends with an
  // additional warning; the rest is the same.
  EXPECT_EQ(dd::data_loss_line(*loss, counts, false),
            "[snapshots] MIGRATION DATA LOSS DETECTED: table sessions, invariant MissingIdentity, students 4->4, "
            "sessions 2->1 (no verified pre-migration backup exists for this data)");
  EXPECT_EQ(dd::data_loss_line(*loss, counts, true),
            "[snapshots] MIGRATION DATA LOSS DETECTED: table sessions, invariant MissingIdentity, students 4->4, "
            "sessions 2->1");
  // The alert carries the four counts in the order of ProtectedCounts and the time it is given, so
  // it can be compared as a whole.
  EXPECT_EQ(dd::make_migration_alert(*loss, 42, 57, counts, 1700000000),
            (dd::MigrationAlert{42, 57, 57, 4, 4, 2, 1, "sessions", "MissingIdentity", 1700000000}));
}

TEST(Verdict, FallsBackToTheCountsWhenEvidenceIsMissingOrUnverifiable) {
  Db db = rewrite_base();
  // These counts are made up and no migration runs: the fallback judges by the numbers handed to
  // it, not by counting the rows in the database.
  const dd::ProtectedCounts steady{4, 4, 2, 2};
  const dd::ProtectedCounts dropped{4, 3, 2, 2};

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dd::judge_migration_outcome(std::nullopt, db.get(), 42, 57, steady), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] pre-migration durable-data evidence was unavailable; used the student/session count fallback "
            "and observed no row-count drop for this run.\n");
  // Reading the captured stderr above also ended the capture, so this call is checked for its
  // result alone.
  EXPECT_EQ(dd::judge_migration_outcome(std::nullopt, db.get(), 42, 57, dropped),
            (dd::DataLoss{"students", "RowCountDrop"}));

  for (const auto& [counts, expected_loss, expected_line] :
       std::vector<std::tuple<dd::ProtectedCounts, std::optional<dd::DataLoss>, std::string>>{
           {steady, std::nullopt,
            "[snapshots] durable-data evidence could not be verified post-migration (transient read failure); the "
            "student/session count fallback observed no row-count drop, so no alert was raised.\n"},
           {dropped, dd::DataLoss{"students", "RowCountDrop"}, ""}}) {
    // Each round needs its own database, as it drops a table and its evidence is used up by the
    // verdict.
    Db fresh = rewrite_base();
    auto evidence = dd::capture_durable_evidence(fresh.get());
    ASSERT_TRUE(evidence.has_value());
    // With a captured table gone, verification can only answer that the invariant is unavailable.
    // That counts as unreadable and not as a proven loss, so the decision passes to the counts.
    exec(fresh.get(), "DROP TABLE figures");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dd::judge_migration_outcome(*evidence, fresh.get(), 42, 57, counts), expected_loss);
    // The explanation is written only when no alert follows; a drop from 4 to 3 students is
    // returned as a loss and leaves stderr empty.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_line);
  }
}

}  // namespace
}  // namespace palisor::testing

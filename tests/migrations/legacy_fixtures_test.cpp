// Older databases built from the legacy fixtures migrate to the latest version with their data
// carried over as the code steps say, and the durable-data evidence accepts exactly those changes.
#include <gtest/gtest.h>

#include "capture_sink.hpp"
#include "db/durable_data.hpp"
#include "migration_fixture.hpp"

namespace palisor::testing {
namespace {

namespace dd = db::durable_data;
using db::migrations::run_migrations;

// A database at `version` holding the rows of the fixture file.
Db legacy_database(std::int64_t version, const char* fixture) {
  // The schema is built first, so the fixture's inserts meet the tables as steps 1 to `version`
  // left them. Foreign keys are already on by then, because open_plain sets them before it
  // returns.
  Db db = open_plain(":memory:");
  migrate_to(db.get(), version);
  exec(db.get(), read_test_file(std::string("fixtures/legacy_schema/") + fixture));
  return db;
}

// Captures evidence, migrates to the latest version and verifies; answers the violation.
std::optional<dd::DurableViolation> migrate_with_evidence(sqlite3* db) {
  // The starting version has to be read before the run, since recorded_version answers 57
  // afterwards. The verifier needs both ends of the range next to the captured evidence.
  const auto before = recorded_version(db);
  auto evidence = dd::capture_durable_evidence(db);
  EXPECT_TRUE(evidence.has_value()) << evidence.error();
  const auto migrated = run_migrations(db);
  EXPECT_TRUE(migrated.has_value()) << migrated.error().message;
  EXPECT_EQ(recorded_version(db), 57);
  return dd::verify_durable_evidence(*evidence, db, before, recorded_version(db));
}

// Rooms live as settings rows keyed 'rooms:<id>' at schema 14, and step 15 turns them into rows of
// a new rooms table. The fixture mixes usable, odd and unparseable values, so the rows below pin
// down each fallback.
TEST(LegacyRooms, SchemaFourteenMovesRoomsOutOfSettings) {
  Db db = legacy_database(14, "v14_rooms_in_settings.sql");
  ScopedCapture capture;
  EXPECT_EQ(migrate_with_evidence(db.get()), std::nullopt);

  // The room with the empty id carries no timestamps, so its created_at is the time the step ran.
  // It then serves as the expected fallback for the other rows, which works because the whole step
  // uses one timestamp.
  const std::string now = value(db.get(), "SELECT created_at FROM rooms WHERE id = ''");
  // The JSON text is carried over byte for byte, including the spaces around the array. A
  // timestamp is taken from the JSON only when it is a string: 'a' keeps its createdAt but gets
  // the run time as updated_at, while the number 5 and the null of 'num' both fall back to the run
  // time.
  EXPECT_EQ(rows(db.get(), "SELECT id, data, created_at, updated_at FROM rooms ORDER BY id"),
            (std::vector<std::string>{
                "|{\"name\":\"room without an id\"}|" + now + "|" + now,
                "a|{\"name\":\"Room A\",\"createdAt\":\"2023-03-04T05:06:07.089Z\"}|2023-03-04T05:06:07.089Z|" + now,
                "arr|  [1, 2, 3]  |" + now + "|" + now,
                "b|{\"updatedAt\":\"2023-02-02T00:00:00.000Z\",\"createdAt\":\"2023-01-01T00:00:00.000Z\",\"name\":"
                "\"Room B\"}|2023-01-01T00:00:00.000Z|2023-02-02T00:00:00.000Z",
                "num|{\"createdAt\": 5, \"updatedAt\": null}|" + now + "|" + now,
            }));
  // 'Rooms:caps' stays because the key prefix is matched with case, and 'rooms:broken' stays
  // because its value cannot be parsed. Neither one stops the migration.
  EXPECT_EQ(rows(db.get(), "SELECT key FROM settings ORDER BY key"),
            (std::vector<std::string>{"Rooms:caps", "rooms:broken", "theme"}));
  // One warning names the row and a second gives the total, so exactly two messages are expected
  // for the single broken row.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::db::migrations"),
            (std::vector<std::string>{
                "migration 015: settings row 'rooms:broken' holds unparseable rooms JSON; leaving it in settings",
                "migration 015: skipped 1 unparseable rooms settings row(s)"}));
  // The rows of other tables came through the later rebuilds unchanged.
  EXPECT_EQ(value(db.get(), "SELECT student_name || '|' || behaviors || '|' || interval_sec FROM sessions"),
            "Ada|[\"hit\"]|10");
  EXPECT_TRUE(rows(db.get(), "PRAGMA foreign_key_check").empty());
}

TEST(LegacyRooms, AnExistingRoomsTableFailsTheStepAndChangesNothing) {
  Db db = legacy_database(14, "v14_rooms_in_settings.sql");
  // The name is occupied in advance, so creating the table inside the step fails.
  exec(db.get(), "CREATE TABLE rooms (id TEXT PRIMARY KEY)");
  const auto outcome = run_migrations(db.get());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "table rooms already exists");
  EXPECT_EQ(recorded_version(db.get()), 14);
  // Six is the five convertible rooms (the empty id, a, arr, b, num) plus 'rooms:broken'. GLOB
  // respects case, so 'Rooms:caps' is not counted.
  EXPECT_EQ(value(db.get(), "SELECT count(*) FROM settings WHERE key GLOB 'rooms:*'"), "6");
}

TEST(LegacyRooms, AValueNotStoredAsTextFailsTheStepAndRollsItBack) {
  Db db = legacy_database(14, "v14_rooms_in_settings.sql");
  // A BLOB stays a BLOB even in a TEXT column, so reading it as text is a conversion error. Unlike
  // text that is not valid JSON, which is skipped with a warning, this ends the step.
  exec(db.get(), "INSERT INTO settings (key, value) VALUES ('rooms:blob', x'7b7d')");
  const auto outcome = run_migrations(db.get());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, db::SqlError::Kind::Conversion);
  EXPECT_EQ(recorded_version(db.get()), 14);
  // With the rooms table absent as well, the step has left neither a table nor a version row
  // behind.
  EXPECT_TRUE(rows(db.get(), "SELECT name FROM sqlite_master WHERE name = 'rooms'").empty());
}

TEST(LegacyCredentials, SchemaTwentySevenLosesOnlyRetiredKeysAndUnknownPronouns) {
  Db db = legacy_database(27, "v27_oauth_settings.sql");
  EXPECT_EQ(migrate_with_evidence(db.get()), std::nullopt);

  // The survivors are near misses of the retired names: one differs in case, the others share the
  // email_oauth_ beginning. A delete by a broad or case-blind prefix would lose them.
  EXPECT_EQ(rows(db.get(), "SELECT key FROM settings ORDER BY key"),
            (std::vector<std::string>{"Email_oauth_refresh_x", "email_oauth_refresh", "email_oauth_scope", "theme"}));
  // Just the three listed pronoun sets keep their text; each other student ends with NULL, and no
  // student row is lost.
  EXPECT_EQ(rows(db.get(), "SELECT id || '=' || ifnull(pronouns, 'NULL') FROM students ORDER BY id"),
            (std::vector<std::string>{"p-capital=NULL", "p-empty=NULL", "p-he=he/him/his", "p-null=NULL",
                                      "p-she=she/her/her", "p-they=they/them/their", "p-xe=NULL"}));
  // secure_delete belongs to the connection and not to the file, so reading 1 here shows that the
  // credential step switched it on for this very handle.
  EXPECT_EQ(value(db.get(), "PRAGMA secure_delete"), "1");
  EXPECT_EQ(value(db.get(), "SELECT count(*) FROM sessions"), "2");
}

TEST(LegacyNarrative, SessionsCheckListingNarrativeIsRewritten) {
  Db db = legacy_database(42, "v42_narrative_sessions.sql");
  // This checks the premise: without the old name in the stored definition, the later assertions
  // would pass without a rewrite.
  ASSERT_NE(value(db.get(), "SELECT sql FROM sqlite_master WHERE name = 'sessions'").find("'NARRATIVE'"),
            std::string::npos);
  // SQLite raises this cookie on schema changes so that prepared statements and other connections
  // reload the schema. It is compared with "greater than" below because later steps change the
  // schema too.
  const auto cookie = std::stoll(value(db.get(), "PRAGMA schema_version"));

  EXPECT_EQ(migrate_with_evidence(db.get()), std::nullopt);

  const std::string definition = value(db.get(), "SELECT sql FROM sqlite_master WHERE name = 'sessions'");
  EXPECT_EQ(definition.find("'NARRATIVE'"), std::string::npos);
  EXPECT_NE(definition.find("'ANECDOTAL'"), std::string::npos);
  EXPECT_GT(std::stoll(value(db.get(), "PRAGMA schema_version")), cookie);
  // Just the method value is renamed. The context of n2 also reads NARRATIVE and must stay, and
  // the lower-case 'narrative' of p2 shows that the match is exact.
  EXPECT_EQ(rows(db.get(), "SELECT id || '|' || method || '|' || context FROM sessions ORDER BY id"),
            (std::vector<std::string>{"n1|ANECDOTAL|playground", "n2|ABC|NARRATIVE"}));
  EXPECT_EQ(rows(db.get(), "SELECT id || '|' || method FROM planned_observations ORDER BY id"),
            (std::vector<std::string>{"p1|ANECDOTAL", "p2|narrative"}));
  EXPECT_EQ(value(db.get(), "PRAGMA quick_check"), "ok");
  // The rewritten check is the one in force.
  EXPECT_EQ(sqlite3_exec(db.get(),
                         "INSERT INTO sessions (id, student_id, student_name, date, method) "
                         "VALUES ('n3', 'st1', 'Ada', 'd', 'NARRATIVE')",
                         nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT);
}

TEST(LegacyNarrative, ARowBreakingTheRewrittenCheckRollsStepFortyThreeBack) {
  Db db = legacy_database(42, "v42_narrative_sessions.sql");
  // This legacy definition also names NARRATIVE in a check on context, which the rewrite turns into
  // a check that the session n2 (context 'ANECDOTAL') breaks.
  exec(db.get(), R"sql(
    PRAGMA writable_schema = ON;
    UPDATE sqlite_master SET sql = replace(sql, 'context TEXT,', 'context TEXT CHECK(context IS NOT ''NARRATIVE''),')
      WHERE type = 'table' AND name = 'sessions';
    PRAGMA writable_schema = RESET;
    UPDATE sessions SET context = 'ANECDOTAL' WHERE id = 'n2';
  )sql");
  // Saved after the edit above, so the comparison below is with the altered definition and not
  // with the one in the fixture.
  const std::string definition = value(db.get(), "SELECT sql FROM sqlite_master WHERE name = 'sessions'");

  const auto outcome = run_migrations(db.get());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(outcome.error().message,
            "sessions rows violate the rewritten method CHECK; migration 43 rolled back: CHECK constraint failed in "
            "sessions");
  EXPECT_EQ(recorded_version(db.get()), 42);
  // The stored text and the rows must go back together; either one alone would leave rows that
  // their own table definition refuses.
  EXPECT_EQ(value(db.get(), "SELECT sql FROM sqlite_master WHERE name = 'sessions'"), definition);
  EXPECT_EQ(rows(db.get(), "SELECT method FROM sessions ORDER BY id"), (std::vector<std::string>{"NARRATIVE", "ABC"}));
  EXPECT_EQ(value(db.get(), "SELECT method FROM planned_observations WHERE id = 'p1'"), "NARRATIVE");
  // This is a connection setting that a transaction rollback does not restore, so it needs a check
  // of its own after the failure.
  EXPECT_EQ(value(db.get(), "PRAGMA writable_schema"), "0");
  // The old definition is still the one in force on this connection.
  EXPECT_EQ(sqlite3_exec(db.get(),
                         "INSERT INTO sessions (id, student_id, student_name, date, method) "
                         "VALUES ('n3', 'st1', 'Ada', 'd', 'NARRATIVE')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

}  // namespace
}  // namespace palisor::testing

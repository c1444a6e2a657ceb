// update_session, archive_session, unarchive_session, update_session_phases and delete_session
// through the dispatcher: the whole life of a session on both databases, the update's key table
// and its refusal of values a column could not read back, the re-phase filters, and the delete
// transaction with its checkout mark under faults injected at the second statement and at COMMIT.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "session_world.hpp"

namespace palisor::sessions::testing {
namespace {

class ChangeCommandsTest : public SessionWorld {
 protected:
  // Runs SQL straight on the chosen database, past the dispatcher, so a test can set up or reset
  // rows with values such as 'old' that no command would write. The main database is the default.
  void plant(const std::string& sql, bool is_demo = false) { dbs_.exec(is_demo, sql); }
};

// The fixture already gets its gtest base through SessionWorld, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second, ambiguous ::testing::Test.
class SessionLifeTest : public ChangeCommandsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionLifeTest, CreateReadUpdateArchiveRephaseDelete) {
  const bool demo = GetParam();
  // Reads the row again at each use, so every expectation sees what the last command stored and
  // not an earlier answer.
  auto get = [&] { return ok("get_session", {{"id", "life"}, {"isDemo", demo}}); };
  ok("create_session", {{"id", "life"}, {"studentId", "stu-1"}, {"studentName", "Ada"}, {"date", "2024-05-05"},
                        {"method", "ABC"}, {"isDemo", demo}});
  EXPECT_EQ(get().at("method"), "ABC");
  EXPECT_TRUE(get().at("phase").is_null());

  ok("update_session", {{"id", "life"}, {"updates", {{"sessionNotes", "camel"}}}, {"isDemo", demo}});
  EXPECT_EQ(get().at("sessionNotes"), "camel");
  ok("update_session", {{"id", "life"}, {"updates", {{"session_notes", "snake"}}}, {"isDemo", demo}});
  EXPECT_EQ(get().at("sessionNotes"), "snake");
  // Both spellings address one column. When a single update carries both, the snake_case value is
  // the one that stays.
  ok("update_session",
     {{"id", "life"}, {"updates", {{"studentName", "camel"}, {"student_name", "snake wins"}}}, {"isDemo", demo}});
  EXPECT_EQ(get().at("studentName"), "snake wins");

  ok("archive_session", {{"id", "life"}, {"isDemo", demo}});
  EXPECT_FALSE(get().at("archivedAt").is_null());
  // Without includeArchived the list leaves archived sessions out, so the only session disappears
  // here and returns after unarchive_session.
  EXPECT_EQ(ok("list_sessions", {{"isDemo", demo}}).size(), 0u);
  ok("unarchive_session", {{"id", "life"}, {"isDemo", demo}});
  EXPECT_TRUE(get().at("archivedAt").is_null());
  EXPECT_EQ(ok("list_sessions", {{"isDemo", demo}}).size(), 1u);

  // No endDate is sent, which leaves the range open above: 2024-05-05 lies after the start
  // 2024-05-01. The phase is still null, so the session moves without an oldPhase.
  ok("update_session_phases",
     {{"studentId", "stu-1"}, {"startDate", "2024-05-01"}, {"newPhase", "treatment"}, {"isDemo", demo}});
  EXPECT_EQ(get().at("phase"), "treatment");

  ok("delete_session", {{"id", "life"}, {"isDemo", demo}});
  EXPECT_TRUE(get().is_null());
  // The other database never saw any of it.
  EXPECT_EQ(ok("list_sessions", {{"isDemo", !demo}, {"includeArchived", true}}), OrderedJson::array());
}

INSTANTIATE_TEST_SUITE_P(MainAndDemonstration, SessionLifeTest, ::testing::Bool());

TEST_F(ChangeCommandsTest, UpdateAppliesOnlyAcceptedKeysAndStampsContentChanges) {
  plant(plant_plain("s", "2024-01-01"));
  // Puts a known mark in updated_at. Any command that stamps the row replaces 'old', so finding
  // 'old' afterwards proves that no stamp was written.
  auto reset_stamp = [&] { plant("UPDATE sessions SET updated_at = 'old' WHERE id = 's'"); };
  // Returns the whole answer where `ok` would expect success, because the refusals further down
  // are checked through the same helper.
  auto update = [&](const Json& updates) { return call("update_session", {{"id", "s"}, {"updates", updates}}); };

  reset_stamp();
  EXPECT_TRUE(update(Json::object()).ok);
  // Keys outside the table are ignored, not refused, and the match is case sensitive: SessionNotes
  // and sessionnotes are no aliases of sessionNotes. With nothing accepted, the update succeeds
  // and leaves even updated_at alone.
  EXPECT_TRUE(update({{"id", "x"}, {"createdAt", "x"}, {"archivedAt", "x"}, {"peerEveryN", 1}, {"source", "x"},
                      {"sessionKind", "x"}, {"SessionNotes", "x"}, {"sessionnotes", "x"}})
                  .ok);
  EXPECT_EQ(stored("s", "updated_at"), "'old'");
  EXPECT_EQ(stored("s", "session_notes"), "NULL");
  EXPECT_EQ(stored("s", "peer_every_n"), "NULL");

  // The two view modes are written, but they do not count as content, so updated_at keeps its
  // mark.
  EXPECT_TRUE(update({{"rasterViewMode", "grid"}, {"duration_view_mode", "bars"}}).ok);
  EXPECT_EQ(stored("s", "raster_view_mode"), "'grid'");
  EXPECT_EQ(stored("s", "duration_view_mode"), "'bars'");
  EXPECT_EQ(stored("s", "updated_at"), "'old'");

  // One content key beside a view mode is enough to renew the stamp.
  EXPECT_TRUE(update({{"rasterViewMode", "list"}, {"phase", "p"}}).ok);
  EXPECT_NE(stored("s", "updated_at"), "'old'");

  // Each column kind converts in its own way. Document columns take JSON text, so the string m is
  // stored with its quotes and 5 as the text 5. Plain text columns turn other kinds into their
  // JSON text, as with 7 and [1,2]. Flags become 1 or 0, the whole number 12.0 becomes the integer
  // 12, and null clears the column.
  EXPECT_TRUE(update({{"aiSummaryModel", "m"}, {"abcTags", 5}, {"summaryData", {{"b", 1}, {"a", 2}}},
                      {"context", Json::array({1, 2})}, {"peerEnabled", true}, {"dateOnly", false},
                      {"duration", 12.0}, {"observationDuration", 90}, {"sessionNotes", 7}, {"data", nullptr}})
                  .ok);
  EXPECT_EQ(stored("s", "ai_summary_model"), R"('"m"')");
  EXPECT_EQ(stored("s", "abc_tags"), "'5'");
  EXPECT_EQ(stored("s", "summary_data"), R"('{"a":2,"b":1}')");
  EXPECT_EQ(stored("s", "context"), "'[1,2]'");
  EXPECT_EQ(stored("s", "peer_enabled"), "1");
  EXPECT_EQ(stored("s", "date_only"), "0");
  EXPECT_EQ(stored("s", "duration"), "12");
  EXPECT_EQ(stored("s", "session_notes"), "'7'");
  EXPECT_EQ(stored("s", "data"), "NULL");

  // An id that matches no session is not an error.
  EXPECT_TRUE(call("update_session", {{"id", "nobody"}, {"updates", {{"phase", "p"}}}}).ok);
  for (const Json& not_object : {Json::array(), Json(nullptr), Json("phase")}) {
    auto answer = update(not_object);
    EXPECT_EQ(write_json(answer.value), R"({"code":"Other","message":"updates must be a JSON object"})");
  }
  // These two values get past the update's own checks and are refused by the table's constraints,
  // hence ConstraintViolation where a malformed `updates` answers Other.
  EXPECT_EQ(update({{"behaviors", nullptr}}).value.at("code"), "ConstraintViolation");
  EXPECT_EQ(update({{"method", "GUESS"}}).value.at("code"), "ConstraintViolation");
  // A missing argument is refused before the command's own work, and its error is a plain string,
  // not an object with code and message.
  EXPECT_EQ(call("update_session", {{"id", "s"}}).value,
            "invalid args `updates` for command `update_session`: command update_session missing required key "
            "updates");
}

TEST_F(ChangeCommandsTest, UpdateRefusesValuesTheRowCouldNotBeReadWith) {
  plant(plant_plain("s", "2024-01-01") + plant_plain("t", "2024-01-02"));
  // Known values in the stamp and the duration let the checks after the loop show that none of the
  // refused updates wrote anything.
  plant("UPDATE sessions SET updated_at = 'old', duration = 3 WHERE id = 's'");
  struct Case {
    Json updates;
    std::string key;
  };
  // Nothing is coerced: a numeric string is no number, and 1 is no flag. A fraction such as 1.5 is
  // refused for duration although 12.0 is accepted elsewhere. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit column can hold. The `key` is the spelling the caller sent.
  const std::vector<Case> cases = {
      {{{"duration", 1.5}}, "duration"},
      {{{"interval_count", "5"}}, "interval_count"},
      {{{"intervalSec", true}}, "intervalSec"},
      {{{"duration", Json::array({1})}}, "duration"},
      {{{"intervalCount", 9223372036854775808ull}}, "intervalCount"},
      {{{"observationDuration", "abc"}}, "observationDuration"},
      {{{"observation_duration", {{"a", 1}}}}, "observation_duration"},
      {{{"peerEnabled", 1}}, "peerEnabled"},
      {{{"dateOnly", "yes"}}, "dateOnly"},
      {{{"prompt_each_interval", Json::array()}}, "prompt_each_interval"},
      // A refused member refuses the whole update, members before it included.
      {{{"context", "c"}, {"duration", 0.5}, {"phase", "p"}}, "duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates.dump());
    auto answer = call("update_session", {{"id", "s"}, {"updates", c.updates}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.at("code"), "Other");
    // The message has to name the offending key between backticks in the caller's own spelling,
    // camelCase or snake_case.
    EXPECT_NE(answer.value.at("message").get<std::string>().find("`" + c.key + "`"), std::string::npos)
        << answer.value.at("message");
  }
  EXPECT_EQ(stored("s", "updated_at"), "'old'");
  EXPECT_EQ(stored("s", "duration"), "3");
  // The last case carried a valid context ahead of the bad duration, so NULL here shows that
  // values are checked before any of them is written.
  EXPECT_EQ(stored("s", "context"), "NULL");
  EXPECT_EQ(ok("list_sessions", Json::object()).size(), 2u);
}

TEST_F(ChangeCommandsTest, ArchiveStampsAgainAndUnarchiveOnlyTouchesTheStamp) {
  // The extra arguments add a column and its value to the planted insert. This session is already
  // archived, so archiving it again has to replace 'before' with a new stamp.
  plant(plant_plain("s", "2024-01-01", ", archived_at", ", 'before'"));
  ok("archive_session", {{"id", "s"}});
  EXPECT_NE(stored("s", "archived_at"), "'before'");
  EXPECT_NE(stored("s", "updated_at"), "'u'");
  plant(plant_plain("t", "2024-01-01"));
  // This session was never archived. Unarchiving still succeeds, leaves archived_at NULL and
  // renews updated_at.
  ok("unarchive_session", {{"id", "t"}});
  EXPECT_EQ(stored("t", "archived_at"), "NULL");
  EXPECT_NE(stored("t", "updated_at"), "'u'");
  EXPECT_TRUE(ok("archive_session", {{"id", "nobody"}}).is_null());
}

TEST_F(ChangeCommandsTest, RephaseMovesOnlyTheSessionsItsFiltersPass) {
  // Each row tests one condition: a day before the range, a date with a time inside it, two
  // contexts, two spellings of an existing phase, an empty phase on an archived session, a date
  // past the end, and another student.
  plant(plant_plain("early", "2024-01-31") + plant_plain("in", "2024-02-10T09:00") +
        plant_plain("ctx", "2024-02-11", ", context", ", 'Math'") +
        plant_plain("other-ctx", "2024-02-12", ", context", ", 'art'") +
        plant_plain("old", "2024-02-13", ", phase", ", 'baseline'") +
        plant_plain("old-case", "2024-02-14", ", phase", ", 'Baseline'") +
        plant_plain("empty", "2024-02-15", ", phase, archived_at", ", '', 'a'") +
        plant_plain("late", "2024-03-01") +
        "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at) "
        "VALUES ('theirs', 'stu-2', 'Bo', '2024-02-10', 'ABC', 'c', 'u');");
  // Reports every phase and then puts the rows back to their starting phases, so the next command
  // begins from the same state. Call it once after each re-phase: a second call would report the
  // reset values.
  auto phases = [&] {
    std::string out;
    for (const char* id : {"early", "in", "ctx", "other-ctx", "old", "old-case", "empty", "late", "theirs"}) {
      out += std::string(id) + "=" + stored(id, "phase") + " ";
      plant(std::string("UPDATE sessions SET phase = NULL WHERE id != 'old' AND id != 'old-case' AND id = '") + id +
            "'");
    }
    // The loop has also cleared 'empty' to NULL, so its empty string is restored here together
    // with the two baseline spellings.
    plant("UPDATE sessions SET phase = 'baseline' WHERE id = 'old'; UPDATE sessions SET phase = 'Baseline' "
          "WHERE id = 'old-case'; UPDATE sessions SET phase = '' WHERE id = 'empty'");
    return out;
  };
  // Without oldPhase only sessions whose phase is NULL or empty move, so both baseline rows stay.
  // The archived row 'empty' moves too: archiving does not shield a session.
  const Json base = {{"studentId", "stu-1"}, {"startDate", "2024-02-01"}, {"endDate", "2024-02-28"},
                     {"newPhase", "T"}};
  ok("update_session_phases", base);
  EXPECT_EQ(phases(),
            "early=NULL in='T' ctx='T' other-ctx='T' old='baseline' old-case='Baseline' empty='T' late=NULL "
            "theirs=NULL ");
  Json narrowed = base;
  // The context is compared without regard to case, so MATH passes 'Math' and stops 'art', while a
  // session with no context, such as 'in', still passes.
  narrowed["context"] = "MATH";
  // The old phase is compared exactly: 'baseline' moves and 'Baseline' stays. Sessions with a NULL
  // or empty phase go on moving beside the match.
  narrowed["oldPhase"] = "baseline";
  ok("update_session_phases", narrowed);
  EXPECT_EQ(phases(),
            "early=NULL in='T' ctx='T' other-ctx=NULL old='T' old-case='Baseline' empty='T' late=NULL "
            "theirs=NULL ");
  // An empty string in a filter means no filter, so 'early' and 'late' now move as well. An empty
  // newPhase is stored as an empty string, not as NULL, and the student still has to match.
  Json open_ended = {{"studentId", "stu-1"}, {"startDate", ""}, {"endDate", ""}, {"context", ""}, {"oldPhase", ""},
                     {"newPhase", ""}};
  ok("update_session_phases", open_ended);
  EXPECT_EQ(phases(),
            "early='' in='' ctx='' other-ctx='' old='baseline' old-case='Baseline' empty='' late='' theirs=NULL ");
}

// delete_session: a session, its checkouts and a planned observation that names it.
class DeleteSessionTest : public ChangeCommandsTest {
 protected:
  void SetUp() override {
    ChangeCommandsTest::SetUp();
    // t1 was returned as the session to be deleted and t2 as 'kept', an id that has no session
    // row. That lets the tests tell a mark made by returned_session_id from one that hits every
    // checkout.
    plant(plant_plain("gone", "2024-01-01") +
          "INSERT INTO checked_out_observations (token, student_id, label, manifest, returned_session_id, "
          "reviewed_at) VALUES ('t1', 'stu-1', 'l', '{}', 'gone', NULL), ('t2', 'stu-1', 'l', '{}', 'kept', NULL);"
          "INSERT INTO planned_observations (id, student_id, student_name, method, completed_session_id) VALUES "
          "('p1', 'stu-1', 'Ada', 'ABC', 'gone');");
  }

  std::string reviewed(const std::string& token) {
    auto connection = db::select_connection(*dbs_.state(), false);
    // quote() turns a NULL column into the text NULL, so an empty result can only mean that the
    // token has no row.
    auto value = db::query_text((*connection)->handle(),
                                "SELECT quote(reviewed_at) FROM checked_out_observations WHERE token = ?1", {token});
    return value ? *value : "no row";
  }

  // Runs `work` on the main connection while holding it.
  template <class Work>
  void on_main(Work work) {
    auto connection = db::select_connection(*dbs_.state(), false);
    ASSERT_TRUE(connection);
    work((*connection)->handle());
  }

  // Shared by both fault tests. SQLite's autocommit flag is zero while a transaction is open, so a
  // forgotten rollback would fail here even if the rows looked right.
  void expect_untouched() {
    EXPECT_EQ(stored("gone", "id"), "'gone'");
    EXPECT_EQ(reviewed("t1"), "NULL");
    EXPECT_EQ(reviewed("t2"), "NULL");
    // The connection is usable and outside any transaction.
    on_main([](sqlite3* db) { EXPECT_NE(sqlite3_get_autocommit(db), 0); });
    EXPECT_EQ(ok("get_session", {{"id", "gone"}}).at("id"), "gone");
  }
};

TEST_F(DeleteSessionTest, MarksTheReturnedCheckoutsReviewedAndClearsThePlan) {
  ok("delete_session", {{"id", "gone"}});
  EXPECT_EQ(stored("gone", "id"), "no row");
  EXPECT_NE(reviewed("t1"), "NULL");
  EXPECT_EQ(reviewed("t2"), "NULL");
  auto connection = db::select_connection(*dbs_.state(), false);
  // The plan itself outlives the session and only its reference is cleared. A missing plan would
  // read as "?" and fail.
  EXPECT_EQ(db::query_text((*connection)->handle(),
                           "SELECT quote(completed_session_id) FROM planned_observations WHERE id = 'p1'")
                .value_or("?"),
            "NULL");
}

TEST_F(DeleteSessionTest, AnUnknownIdStillMarksItsCheckouts) {
  // The delete matches no session, yet the command goes on to mark by returned_session_id, so t2
  // is reviewed.
  ok("delete_session", {{"id", "kept"}});
  EXPECT_NE(reviewed("t2"), "NULL");
  EXPECT_EQ(stored("gone", "id"), "'gone'");
}

TEST_F(DeleteSessionTest, AFailureAtTheSecondStatementRollsBackTheDelete) {
  // ABORT undoes only the failing statement and leaves the transaction open, so the earlier delete
  // disappears only if the command rolls back. A temp trigger belongs to the connection that
  // created it, so this works only while `plant` and the command share one.
  plant("CREATE TEMP TRIGGER refuse_mark BEFORE UPDATE ON checked_out_observations "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END;");
  auto answer = call("delete_session", {{"id", "gone"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(write_json(answer.value), R"({"code":"ConstraintViolation","message":"injected fault"})");
  expect_untouched();
  plant("DROP TRIGGER temp.refuse_mark");
  // The same delete succeeds once the trigger is gone, so the failure left nothing behind that
  // blocks a retry.
  EXPECT_TRUE(call("delete_session", {{"id", "gone"}}).ok);
  EXPECT_EQ(stored("gone", "id"), "no row");
}

TEST_F(DeleteSessionTest, AFailureAtCommitRollsBackBothStatements) {
  // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback. Both
  // statements have succeeded by then, so this reaches the one failure that the trigger cannot.
  on_main([](sqlite3* db) { sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr); });
  auto answer = call("delete_session", {{"id", "gone"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.at("code"), "ConstraintViolation");
  // The hook stays on the connection until it is replaced by null, and would refuse the retry
  // below as well.
  on_main([](sqlite3* db) { sqlite3_commit_hook(db, nullptr, nullptr); });
  expect_untouched();
  EXPECT_TRUE(call("delete_session", {{"id", "gone"}}).ok);
  EXPECT_NE(reviewed("t1"), "NULL");
}

}  // namespace
}  // namespace palisor::sessions::testing

// The planned-observation commands through the dispatcher on both real databases: the automatic
// sort position, the update key table with its bound types and the refusal of non-integer
// minutes and sort orders, the import with its DbCommandError answers, and the two list orders.
#include "planned_observations/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::planned_observations {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// completed_session_id is a foreign key, so tests that complete a plan need this session to exist.
constexpr const char* kSession =
    "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at) "
    "VALUES ('sess-1', 's1', 'Ada', '2025-01-01', 'ABC', 'x', 'x');";

// Runs every test once per database: the parameter is false for the main one and true for the
// demonstration one. The helpers pass it on, as the first argument of exec and query but the last
// of call and answer.
class PlannedObservationCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Both databases get the session, so a test finds the same starting rows whichever one it runs
  // on.
  void SetUp() override {
    world_.exec(false, kSession);
    world_.exec(true, kSession);
  }
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string create(const std::string& id, const std::string& student, Json extra = Json::object()) {
    Json args = {{"id", id}, {"studentId", student}, {"studentName", student == "s1" ? "Ada" : "Bo"},
                 {"method", "ABC"}};
    // Members of extra are added to the four basic arguments, or replace them where the key is the
    // same.
    args.update(extra);
    return call("create_planned_observation", std::move(args));
  }
  // The first argument is pasted into the SELECT, so it may be an expression such as COUNT(*) or
  // several columns joined with ||. SQL NULL comes back as "<null>".
  std::string column(const std::string& column, const std::string& id) {
    return world_.query(demo(), "SELECT " + column + " FROM planned_observations WHERE id = '" + id + "'");
  }
  // "id:sortOrder" of each listed plan, in the list's order.
  std::string listed(const std::string& command, Json args = Json::object()) {
    // A refused command is returned as text starting with "err", so it shows up in the comparison
    // and cannot pass for an empty list.
    const shell::CallAnswer answer = world_.answer(command, std::move(args), demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string out;
    for (const auto& plan : answer.value) {
      out += (out.empty() ? "" : ",") + plan["id"].get<std::string>() + ":" + plan["sortOrder"].dump();
    }
    return out;
  }
  std::string student_list(const std::string& student) {
    return listed("list_planned_observations_for_student", {{"studentId", student}});
  }
  // Moves updated_at far into the past. Stamps have whole seconds, so an update made in the same
  // second as the creation would otherwise look like no change.
  void age(const std::string& id) {
    world_.exec(demo(), "UPDATE planned_observations SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
  }

  RecordCommandWorld world_{planned_observation_commands()};
};

// The first plan of a student gets 0, and later ones get the highest order plus one. Here a and b
// take 0 and 1, c brings its own 5, and d follows with 6. Student s2 is counted separately and
// starts at 0 again.
TEST_P(PlannedObservationCommandsTest, CreationChoosesOnePastTheStudentsHighestSortOrder) {
  EXPECT_EQ(create("a", "s1"), "ok null");
  EXPECT_EQ(create("b", "s1"), "ok null");
  EXPECT_EQ(create("x", "s2"), "ok null");
  EXPECT_EQ(create("c", "s1", {{"sortOrder", 5}}), "ok null");
  EXPECT_EQ(create("d", "s1"), "ok null");
  EXPECT_EQ(student_list("s1"), "a:0,b:1,c:5,d:6");
  EXPECT_EQ(student_list("s2"), "x:0");

  EXPECT_EQ(call("delete_planned_observation", {{"id", "d"}}), "ok null");
  // Deleting an id that is already gone is answered like a successful deletion.
  EXPECT_EQ(call("delete_planned_observation", {{"id", "d"}}), "ok null");
  // A completed plan still holds its position; given positions are taken as they are.
  EXPECT_EQ(call("update_planned_observation", {{"id", "c"}, {"updates", {{"status", "completed"}}}}), "ok null");
  // With d deleted, the highest order is 5, held by the completed c, so e gets 6. The order 1
  // given to f repeats that of b, and g goes below zero; both are accepted.
  EXPECT_EQ(create("e", "s1"), "ok null");
  EXPECT_EQ(create("f", "s1", {{"sortOrder", 1}}), "ok null");
  EXPECT_EQ(create("g", "s1", {{"sortOrder", -2}}), "ok null");
  EXPECT_EQ(column("sort_order", "e"), "6");
  EXPECT_EQ(column("sort_order", "f"), "1");
  EXPECT_EQ(column("sort_order", "g"), "-2");
}

TEST_P(PlannedObservationCommandsTest, NoDefaultSortOrderPastTheLargestNumber) {
  // The highest order is now 9223372036854775807, and one more would not fit in 64 bits. The
  // command answers with an error instead of wrapping round or reusing a number.
  ASSERT_EQ(create("top", "s1", {{"sortOrder", std::numeric_limits<std::int64_t>::max()}}), "ok null");
  EXPECT_EQ(create("next", "s1"),
            "err \"Cannot plan the observation without a sort order: the student's highest sort order is already the "
            "largest possible number. Give the observation a sort order of its own. Nothing was changed.\"");
  // Counting the rows with this id shows that the refused plan was not stored.
  EXPECT_EQ(column("COUNT(*)", "next"), "0");
  // A given order still goes in, and another student's default is untouched.
  EXPECT_EQ(create("given", "s1", {{"sortOrder", 3}}), "ok null");
  EXPECT_EQ(create("other", "s2"), "ok null");
  EXPECT_EQ(column("sort_order", "other"), "0");
}

TEST_P(PlannedObservationCommandsTest, ANewPlanReadsBackAsPlannedWithItsGivenFields) {
  EXPECT_EQ(create("p1", "s1",
                   {{"activity", "maths"}, {"targetMinutes", 20}, {"timeOfDay", "09:00"}, {"timeEnd", "09:20"},
                    {"daysOfWeek", "Mon,Wed"}, {"scheduledDate", "2025-03-04"}, {"rationale", "r"},
                    {"calendarEventId", "cal"}, {"deadlineDate", "2025-04-01"},
                    // Not arguments of the creation: ignored.
                    {"status", "completed"}, {"completedSessionId", "sess-1"}, {"createdAt", "then"}}),
            "ok null");
  const shell::CallAnswer answer =
      world_.answer("list_planned_observations_for_student", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_EQ(answer.value.size(), 1u);
  // The answer is const, so a copy is made from which the two clock-dependent stamps can be
  // removed. They are checked first: equal to each other and 19 characters long, the length of
  // "2000-01-01 00:00:00".
  shell::Json plan = shell::Json(answer.value[0]);
  EXPECT_EQ(plan["createdAt"], plan["updatedAt"]);
  EXPECT_EQ(plan["createdAt"].get<std::string>().size(), 19u);
  plan.erase("createdAt");
  plan.erase("updatedAt");
  // Comparing the whole text also proves that the extra arguments were ignored: the status is
  // planned and the completing session is null, although other values were sent.
  EXPECT_EQ(plan.dump(),
            R"({"activity":"maths","calendarEventId":"cal","completedSessionId":null,"daysOfWeek":"Mon,Wed",)"
            R"("deadlineDate":"2025-04-01","id":"p1","method":"ABC","rationale":"r","scheduledDate":"2025-03-04",)"
            R"("sortOrder":0,"status":"planned","studentId":"s1","studentName":"Ada","targetMinutes":20,)"
            R"("timeEnd":"09:20","timeOfDay":"09:00"})");
  // Only this database changed.
  EXPECT_EQ(world_.call("list_planned_observations_all", Json::object(), !demo()), "ok []");
}

// Covers three kinds of refusal: an id already in use, a student who does not exist, and an
// argument of the wrong type.
TEST_P(PlannedObservationCommandsTest, CreationRefusalsWriteNothing) {
  ASSERT_EQ(create("p1", "s1"), "ok null");
  EXPECT_EQ(create("p1", "s2"), R"(err "UNIQUE constraint failed: planned_observations.id")");
  EXPECT_EQ(create("p2", "ghost"), R"(err "FOREIGN KEY constraint failed")");
  // rfind with position 0 tests whether the text starts with this prefix, so the rest of the
  // message is left open.
  EXPECT_EQ(create("p3", "s1", {{"targetMinutes", 2.5}}).rfind("err \"invalid args `targetMinutes`", 0), 0u);
  // Joining id and student of every row gives "p1s1" only if p1 is the sole row and still belongs
  // to s1, although the second creation tried the same id with s2.
  EXPECT_EQ(world_.query(demo(), "SELECT group_concat(id || student_id) FROM planned_observations"), "p1s1");
}

TEST_P(PlannedObservationCommandsTest, UpdatesBindEachValueByTheKindItHolds) {
  ASSERT_EQ(create("p1", "s1", {{"sortOrder", 4}, {"targetMinutes", 10}}), "ok null");
  ASSERT_EQ(create("p2", "s1", {{"sortOrder", 1}}), "ok null");
  age("p1");

  // One update carries several kinds of JSON value. An array is stored as its JSON text, true as
  // the word "true", a whole number as an integer, and null as SQL NULL. The text columns accept a
  // boolean or a fraction; the two integer columns are stricter, as a later test shows.
  EXPECT_EQ(call("update_planned_observation",
                 {{"id", "p1"},
                  {"updates",
                   {{"daysOfWeek", Json::array({"Mon", "Tue"})}, {"targetMinutes", 20}, {"status", true},
                    {"activity", 2.5}, {"completedSessionId", "sess-1"}, {"sortOrder", nullptr}}}}),
            "ok null");
  EXPECT_EQ(column("days_of_week", "p1"), R"(["Mon","Tue"])");
  EXPECT_EQ(column("typeof(target_minutes) || ':' || target_minutes", "p1"), "integer:20");
  EXPECT_EQ(column("status", "p1"), "true");
  EXPECT_EQ(column("activity", "p1"), "2.5");
  EXPECT_EQ(column("completed_session_id", "p1"), "sess-1");
  EXPECT_EQ(column("typeof(sort_order)", "p1"), "null");
  // Together with age above, this shows that an update which writes something also renews the
  // stamp.
  EXPECT_NE(column("updated_at", "p1"), "2000-01-01 00:00:00");
  // A NULL sort order lists first and reads as 0.
  EXPECT_EQ(student_list("s1"), "p1:0,p2:1");

  // Deleting the completing session leaves the plan without one.
  world_.exec(demo(), "DELETE FROM sessions WHERE id = 'sess-1'");
  // The plan itself survives the deletion; just its link to the session is cleared.
  EXPECT_EQ(column("completed_session_id", "p1"), "<null>");
}

TEST_P(PlannedObservationCommandsTest, UpdatesThatChangeNothingOrFailLeaveTheRowAlone) {
  ASSERT_EQ(create("p1", "s1"), "ok null");
  age("p1");
  // This old stamp is part of the expected row, so an update that writes no field but still renews
  // updated_at would be noticed.
  const std::string unchanged = "s1|Ada|ABC|2000-01-01 00:00:00";
  const std::string row = "student_id || '|' || student_name || '|' || method || '|' || updated_at";

  EXPECT_EQ(call("update_planned_observation", {{"id", "p1"}, {"updates", Json::object()}}), "ok null");
  // Keys that cannot be updated are skipped without an error, among them the student, the id and
  // the stamps. Keys are matched by exact case, so "Method" does not count as "method".
  EXPECT_EQ(call("update_planned_observation",
                 {{"id", "p1"}, {"updates", {{"studentId", "s2"}, {"studentName", "Z"}, {"createdAt", "x"},
                                             {"updatedAt", "y"}, {"id", "q"}, {"Method", "X"}}}}),
            "ok null");
  // Updating an id that does not exist is answered as a success and creates no row.
  EXPECT_EQ(call("update_planned_observation", {{"id", "ghost"}, {"updates", {{"method", "X"}}}}), "ok null");
  EXPECT_EQ(column(row, "p1"), unchanged);

  // The valid rationale beside the null method must not be written either; the last check of this
  // test confirms it.
  EXPECT_EQ(call("update_planned_observation", {{"id", "p1"}, {"updates", {{"method", nullptr}, {"rationale", "r"}}}}),
            R"(err "NOT NULL constraint failed: planned_observations.method")");
  EXPECT_EQ(call("update_planned_observation", {{"id", "p1"}, {"updates", {{"completedSessionId", "no-such"}}}}),
            R"(err "FOREIGN KEY constraint failed")");
  // The updates must be an object. An empty array is refused, while the empty object above was
  // accepted as nothing to do.
  for (const Json& updates : {Json(nullptr), Json::array(), Json("method")}) {
    EXPECT_EQ(call("update_planned_observation", {{"id", "p1"}, {"updates", updates}}),
              R"(err "updates must be a JSON object")");
  }
  // Each missing value is shown as "-", so the ending "|--" means that neither the rationale nor
  // the session was written by the failed updates.
  EXPECT_EQ(column(row + " || '|' || COALESCE(rationale, '-') || COALESCE(completed_session_id, '-')", "p1"),
            unchanged + "|--");
}

TEST_P(PlannedObservationCommandsTest, NonIntegerMinutesOrSortOrdersAreRefusedAndTheListsStillRead) {
  ASSERT_EQ(create("p1", "s1", {{"targetMinutes", 30}}), "ok null");
  age("p1");
  // Holds the key, the value sent and the description of that value expected in the message.
  struct Case {
    const char* key;
    Json value;
    const char* found;
  };
  // 9223372036854775808 is a whole number but one more than a signed 64-bit integer can hold, so
  // it is refused too. The text "20" is not converted, and true is not taken as 1.
  const Case cases[] = {
      {"targetMinutes", 20.5, "floating point `20.5`"},
      {"targetMinutes", "20", "string \"20\""},
      {"targetMinutes", Json::parse("9223372036854775808"), "integer `9223372036854775808`"},
      {"sortOrder", true, "boolean `true`"},
      {"sortOrder", Json::array({1}), "sequence"},
  };
  for (const Case& c : cases) {
    // With another, valid member beside it: nothing of the update is written.
    const shell::CallAnswer answer = world_.answer(
        "update_planned_observation", {{"id", "p1"}, {"updates", {{c.key, c.value}, {"rationale", "r"}}}}, demo());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string("Cannot update the planned observation: ") + c.key +
                                " must be a whole number or null, got " + c.found + ". Nothing was changed.")
        << c.key;
  }
  // After five refusals the row still has its first values: 30 minutes, order 0, no rationale and
  // the old stamp.
  EXPECT_EQ(column("target_minutes || '|' || sort_order || '|' || COALESCE(rationale, '-') || '|' || updated_at", "p1"),
            "30|0|-|2000-01-01 00:00:00");
  // Reading the lists matters here because one stored value of the wrong type would make the whole
  // list fail.
  EXPECT_EQ(student_list("s1"), "p1:0");
  EXPECT_EQ(listed("list_planned_observations_all"), "p1:0");

  // Integers and null are taken.
  EXPECT_EQ(call("update_planned_observation", {{"id", "p1"}, {"updates", {{"targetMinutes", nullptr}, {"sortOrder", -3}}}}),
            "ok null");
  EXPECT_EQ(column("COALESCE(target_minutes, '-') || '|' || sort_order", "p1"), "-|-3");
}

TEST_P(PlannedObservationCommandsTest, TheAllListLeavesOutCompletedPlansAndOrdersByStoredName) {
  // The rows are inserted directly because creation would not store these statuses or a NULL
  // order.
  world_.exec(demo(),
              "INSERT INTO planned_observations (id, student_id, student_name, method, sort_order, status, created_at) "
              "VALUES ('a2', 's1', 'adam', 'ABC', 1, 'planned', '2025-01-01 00:00:02'),"
              "       ('a1', 's1', 'adam', 'ABC', 1, 'Completed', '2025-01-01 00:00:01'),"
              "       ('a0', 's1', 'adam', 'ABC', 0, 'completed', '2025-01-01 00:00:00'),"
              "       ('z1', 's2', 'Zoe', 'ABC', 7, 'missed', '2025-01-01 00:00:00'),"
              "       ('z0', 's2', 'Zoe', 'ABC', NULL, 'planned', '2025-01-01 00:00:00');");
  // Just the exact status "completed" is left out, so a0 is missing while a1 with "Completed"
  // stays. Names sort by their stored bytes, which puts the capital Z of Zoe before adam. Within a
  // student the NULL order comes first, so z0 precedes z1.
  EXPECT_EQ(listed("list_planned_observations_all"), "z0:0,z1:7,a1:1,a2:1");
  // The student's list keeps the completed plan at its position; equal positions by creation time.
  EXPECT_EQ(student_list("s1"), "a0:0,a1:1,a2:1");
  // An unknown student gives an empty list, not an error.
  EXPECT_EQ(student_list("nobody"), "");
  EXPECT_EQ(world_.call("list_planned_observations_all", Json::object(), !demo()), "ok []");
}

TEST_P(PlannedObservationCommandsTest, TheListFailsWholeOnARowThatDoesNotMap) {
  ASSERT_EQ(create("p1", "s1"), "ok null");
  ASSERT_EQ(create("p2", "s1"), "ok null");
  // SQLite keeps text that does not look like a number as text, even in an integer column, so this
  // row can be stored but not read back as a plan.
  world_.exec(demo(), "UPDATE planned_observations SET target_minutes = 'soon' WHERE id = 'p2'");
  // The readable p1 is not returned on its own: one bad row turns the answer of both lists into an
  // error.
  EXPECT_EQ(call("list_planned_observations_for_student", {{"studentId", "s1"}}),
            R"(err "Invalid column type Text at index: 5, name: target_minutes")");
  EXPECT_EQ(call("list_planned_observations_all", Json::object()),
            R"(err "Invalid column type Text at index: 5, name: target_minutes")");
}

TEST_P(PlannedObservationCommandsTest, ImportWritesTheWholeRecordOverAnExistingOne) {
  ASSERT_EQ(create("p1", "s1", {{"rationale", "old"}, {"activity", "old"}}), "ok null");
  // The record moves p1 to another student and carries nulls where the stored plan has text. Those
  // nulls must replace the old values and not be skipped.
  const Json record = Json::parse(R"({
    "id": "p1", "studentId": "s2", "studentName": "Bo", "method": "ANECDOTAL", "activity": null,
    "targetMinutes": 15, "timeOfDay": "10:00", "timeEnd": null, "daysOfWeek": null, "scheduledDate": "2025-05-05",
    "rationale": null, "sortOrder": 9, "status": "completed", "completedSessionId": "sess-1",
    "calendarEventId": null, "deadlineDate": null, "createdAt": "2024-01-01 00:00:00",
    "updatedAt": "2024-02-02 00:00:00"})");
  EXPECT_EQ(call("import_planned_observation", {{"observation", record}}), "ok null");
  // Importing the same record again succeeds and leaves a single row, as the count at the end
  // confirms.
  EXPECT_EQ(call("import_planned_observation", {{"observation", record}}), "ok null");
  const shell::CallAnswer answer =
      world_.answer("list_planned_observations_for_student", {{"studentId", "s2"}}, demo());
  ASSERT_TRUE(answer.ok);
  ASSERT_EQ(answer.value.size(), 1u);
  // The whole record comes back unchanged, including both stamps, which an import takes from the
  // record whereas a creation sets its own.
  EXPECT_EQ(shell::Json(answer.value[0]), record);
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM planned_observations"), "1");
}

TEST_P(PlannedObservationCommandsTest, ImportFailuresAnswerADbCommandError) {
  // The optional members are left out here, and the record is still accepted as far as the foreign
  // key check.
  Json record = Json::parse(R"({"id": "p9", "studentId": "ghost", "studentName": "G", "method": "ABC",
    "sortOrder": 0, "status": "planned", "createdAt": "c", "updatedAt": "u"})");
  // A database failure is answered as an object with a code and a message, not as the plain text
  // other commands give.
  EXPECT_EQ(call("import_planned_observation", {{"observation", record}}),
            R"(err {"code":"ConstraintViolation","message":"FOREIGN KEY constraint failed"})");
  // A required member that is missing is reported as an invalid argument, in plain text without a
  // code.
  record.erase("sortOrder");
  EXPECT_EQ(call("import_planned_observation", {{"observation", record}}),
            "err \"invalid args `observation` for command `import_planned_observation`: missing field `sortOrder`\"");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM planned_observations"), "0");
}

// The suffix Main or Demo in a test's name tells which database it ran on.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, PlannedObservationCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

// Marks just the main database as unavailable. Five commands then answer with the reason as plain
// text, while the import wraps it in an object with the code Unavailable.
TEST(PlannedObservationUnavailableTest, TheMainDatabaseRefusesInEachCommandsFormWhileDemoWorks) {
  RecordCommandWorld world{planned_observation_commands()};
  world.dbs().state()->set_unavailability_reason("The records are being restored.");
  const std::string text = R"(err "The records are being restored.")";
  const Json record = Json::parse(R"({"id": "p1", "studentId": "s1", "studentName": "Ada", "method": "ABC",
    "sortOrder": 0, "status": "planned", "createdAt": "c", "updatedAt": "u"})");

  EXPECT_EQ(world.call("create_planned_observation",
                       {{"id", "p1"}, {"studentId", "s1"}, {"studentName", "Ada"}, {"method", "ABC"}}),
            text);
  EXPECT_EQ(world.call("import_planned_observation", {{"observation", record}}),
            R"(err {"code":"Unavailable","message":"The records are being restored."})");
  // The unavailable database is reported before the shape of `updates`.
  EXPECT_EQ(world.call("update_planned_observation", {{"id", "p1"}, {"updates", 1}}), text);
  EXPECT_EQ(world.call("delete_planned_observation", {{"id", "p1"}}), text);
  EXPECT_EQ(world.call("list_planned_observations_for_student", {{"studentId", "s1"}}), text);
  EXPECT_EQ(world.call("list_planned_observations_all", Json::object()), text);

  // The same commands now run on the demonstration database, in an order where each depends on the
  // one before: the plan is imported, changed, listed and deleted.
  EXPECT_EQ(world.call("import_planned_observation", {{"observation", record}}, true), "ok null");
  EXPECT_EQ(world.call("update_planned_observation", {{"id", "p1"}, {"updates", {{"method", "X"}}}}, true), "ok null");
  const shell::CallAnswer listed = world.answer("list_planned_observations_all", Json::object(), true);
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["method"], "X");
  EXPECT_EQ(world.call("delete_planned_observation", {{"id", "p1"}}, true), "ok null");
  EXPECT_EQ(world.call("list_planned_observations_for_student", {{"studentId", "s1"}}, true), "ok []");
}

}  // namespace
}  // namespace palisor::planned_observations

namespace palisor::planned_observations {
namespace {

// Adds a command that fails on purpose while it holds the main connection, then checks how the
// real commands answer afterwards.
TEST(PlannedObservationPoisonedLockTest, APoisonedConnectionAnswersInEachCommandsForm) {
  auto commands = planned_observation_commands();
  commands.push_back(command::make_command(
      "fail_holding_connection", command::Mode::AtOnce,
      [](std::shared_ptr<db::DbState> db) -> command::Answer {
        // The connection must still be held when the exception is thrown, because that is what
        // leaves its lock poisoned. If it could not be obtained, the command would answer null and
        // the check for "err" below would fail.
        auto connection = db::select_connection(*db, false);
        if (connection) throw std::runtime_error("failed while holding the connection");
        return OrderedJson(nullptr);
      },
      command::State<db::DbState>{}));
  // This world belongs to the test alone, so the poisoned lock does not carry over into others.
  palisor::testing::RecordCommandWorld world{std::move(commands)};
  EXPECT_EQ(world.call("fail_holding_connection", shell::Json::object()).rfind("err ", 0), 0u);

  // The failure lasts beyond the command that caused it: the next use of the main database is
  // refused, as plain text here and with the code LockPoisoned for the import.
  EXPECT_EQ(world.call("list_planned_observations_all", shell::Json::object()),
            R"(err "poisoned lock: another task failed inside")");
  const shell::Json record = shell::Json::parse(R"({"id": "p1", "studentId": "s1", "studentName": "Ada",
    "method": "ABC", "sortOrder": 0, "status": "planned", "createdAt": "c", "updatedAt": "u"})");
  EXPECT_EQ(world.call("import_planned_observation", {{"observation", record}}),
            R"(err {"code":"LockPoisoned","message":"poisoned lock: another task failed inside"})");
  // The demonstration database has its own lock.
  EXPECT_EQ(world.call("import_planned_observation", {{"observation", record}}, true), "ok null");
}

}  // namespace
}  // namespace palisor::planned_observations

// The read commands through the dispatcher on real keyed databases: the planted session's exact
// answer text, the archive filters and the student clause, the order by date text, the
// demonstration database, and the row faults that fail a read (never a partial list).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "session_world.hpp"

namespace palisor::sessions::testing {
namespace {

// The ids of a list answer, in answer order.
std::vector<std::string> ids(const OrderedJson& list) {
  // Order and repeats survive the copy, so comparing with an expected list also checks the sort. A
  // session without a string "id" makes at() or get() throw, which fails the test.
  std::vector<std::string> out;
  for (const auto& session : list) out.push_back(session.at("id").get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

// Adds nothing to SessionWorld and just gives the suite its name. The tests plant rows with
// dbs_.exec, whose first argument picks the database (true for the demonstration one), then read
// through ok() for the answer value or call() for the whole answer, refusals included.
class ReadCommandsTest : public SessionWorld {};

TEST_F(ReadCommandsTest, GetSessionAnswersThePlantedSessionExactly) {
  dbs_.exec(false, kPlantGolden);
  // The comparison is on written text, so member order and number form count as well as the
  // values.
  EXPECT_EQ(write_json(ok("get_session", {{"id", "sess-1"}})), kGoldenJson);
  // A null flag has to act like a missing one and lead to the main database.
  EXPECT_EQ(write_json(ok("get_session", {{"id", "sess-1"}, {"isDemo", nullptr}})), kGoldenJson);
  // No such id (letter case counts), and the other database: null, not an error.
  EXPECT_TRUE(ok("get_session", {{"id", "SESS-1"}}).is_null());
  EXPECT_TRUE(ok("get_session", {{"id", "sess-1"}, {"isDemo", true}}).is_null());
}

TEST_F(ReadCommandsTest, ListsFilterByArchiveStateAndStudent) {
  dbs_.exec(false, kPlantGolden);  // archived, 2024-05-02
  // The rows go in as plain, later, timed, an order no expected list repeats, so a missing sort
  // would show. Dates compare as text, newest first: "2024-09-30T08:00" is longer than its prefix
  // "2024-09-30" and therefore greater, which puts timed before plain.
  dbs_.exec(false, plant_plain("plain", "2024-09-30") + plant_plain("later", "2024-10-01") +
                       plant_plain("timed", "2024-09-30T08:00") +
                       "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at) "
                       "VALUES ('other', 'stu-2', 'Bo', '2025-01-01', 'ABC', 'c', 'u');");

  struct Case {
    Json flags;
    Ids all;
    Ids student;
  };
  // Null and false flags give the same lists as missing ones. With both flags true archivedOnly
  // wins: the answer is the one archived session, not all five rows. The student lists differ from
  // the full ones by "other", which belongs to stu-2.
  const std::vector<Case> cases = {
      {Json::object(), {"other", "later", "timed", "plain"}, {"later", "timed", "plain"}},
      {{{"includeArchived", nullptr}, {"archivedOnly", false}}, {"other", "later", "timed", "plain"},
       {"later", "timed", "plain"}},
      {{{"includeArchived", true}}, {"other", "later", "timed", "plain", "sess-1"},
       {"later", "timed", "plain", "sess-1"}},
      {{{"archivedOnly", true}}, {"sess-1"}, {"sess-1"}},
      {{{"archivedOnly", true}, {"includeArchived", true}}, {"sess-1"}, {"sess-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.dump());
    EXPECT_EQ(ids(ok("list_sessions", c.flags)), c.all);
    Json student = c.flags;
    // The flags are copied first, because c is const and the same flags serve both commands.
    student["studentId"] = "stu-1";
    EXPECT_EQ(ids(ok("list_sessions_for_student", student)), c.student);
  }
  // The listed object is the same object get_session answers.
  const auto archived = ok("list_sessions", {{"archivedOnly", true}});
  EXPECT_EQ(write_json(archived.at(0)), kGoldenJson);
  EXPECT_EQ(write_json(ok("list_sessions_for_student", {{"studentId", "stu-1"}, {"archivedOnly", true}}).at(0)),
            kGoldenJson);
  // Student ids match by letter case, and a student without sessions gets an empty array, not null
  // or an error.
  EXPECT_EQ(ok("list_sessions_for_student", {{"studentId", "STU-1"}, {"includeArchived", true}}), OrderedJson::array());
}

TEST_F(ReadCommandsTest, TheDemonstrationDatabaseIsReadWithIsDemo) {
  dbs_.exec(true, kPlantGolden);
  // The row was planted in the demonstration database, so an empty list here shows that the main
  // one was read.
  EXPECT_EQ(ok("list_sessions", Json::object()), OrderedJson::array());
  // This is empty for another reason: the planted session is archived, and isDemo does not lift
  // the archive filter.
  EXPECT_EQ(ok("list_sessions", {{"isDemo", true}}), OrderedJson::array());
  const auto all = ok("list_sessions", {{"isDemo", true}, {"includeArchived", true}});
  // Asserted, not just expected, because at(0) below needs an element.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(write_json(all.at(0)), kGoldenJson);
  const auto mine = ok("list_sessions_for_student", {{"studentId", "stu-1"}, {"isDemo", true}, {"archivedOnly", true}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(write_json(mine.at(0)), kGoldenJson);
  EXPECT_EQ(write_json(ok("get_session", {{"id", "sess-1"}, {"isDemo", true}})), kGoldenJson);
}

TEST_F(ReadCommandsTest, ArgumentsAreReadByTheirKinds) {
  auto missing = call("get_session", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `id` for command `get_session`: command get_session missing required key id");
  // Strings are not turned into booleans. The refusal names the argument and the command, then the
  // kind found and the kind wanted.
  auto wrong = call("list_sessions", {{"includeArchived", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value,
            "invalid args `includeArchived` for command `list_sessions`: invalid type: string \"yes\", expected a "
            "boolean");
  auto student = call("list_sessions_for_student", {{"studentId", 3}});
  EXPECT_EQ(student.value,
            "invalid args `studentId` for command `list_sessions_for_student`: invalid type: integer `3`, expected a "
            "string");
}

TEST_F(ReadCommandsTest, AnUnavailableMainDatabaseRefusesButTheDemonstrationOneReads) {
  // The reason given here comes back word for word as the message of the refusal.
  dbs_.state()->set_unavailability_reason("Restore in progress.");
  auto refused = call("list_sessions", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(write_json(refused.value), R"({"code":"Unavailable","message":"Restore in progress."})");
  // No session "x" was planted. The answer is still ok, since an unknown id reads as null, so this
  // checks access and not content.
  EXPECT_TRUE(call("get_session", {{"id", "x"}, {"isDemo", true}}).ok);
}

// A planted fault in one column of a second row: the message get_session answers for that row,
// and the whole list fails with it.
struct RowFault {
  const char* name;
  // Starts with a comma because plant_plain adds it behind its own column list; values does the
  // same with matching SQL literals.
  std::string columns;
  std::string values;
  // Placed unescaped inside a JSON string below, so it must hold no quotes or backslashes.
  std::string message;
};

TEST_F(ReadCommandsTest, AnUnreadableRowFailsTheReadAndTheWholeList) {
  // SQLite lets a value keep a storage class that its column cannot convert. 12.5 has no lossless
  // integer form and stays real, 'abc' stays text, and blobs are not converted. x'5b5d' holds the
  // bytes of "[]", yet it is refused for being a blob. In x'c328' the lead byte c3 needs a
  // continuation byte from 80 to bf, and 28 is not one.
  const std::vector<RowFault> faults = {
      {"real in an integer column", ", duration", ", 12.5", "Invalid column type Real at index: 6, name: duration"},
      {"blob in a text column", ", phase", ", x'00ff'", "Invalid column type Blob at index: 9, name: phase"},
      {"blob in a JSON column", ", log_entries", ", x'5b5d'", "Invalid column type Blob at index: 15, name: log_entries"},
      {"text in the real column", ", observation_duration", ", 'abc'",
       "Invalid column type Text at index: 43, name: observation_duration"},
      {"invalid UTF-8", ", session_notes", ", CAST(x'c328' AS TEXT)",
       "Conversion error from type Text at index: 11, name: session_notes, invalid UTF-8"},
  };
  dbs_.exec(false, plant_plain("good", "2024-01-01"));
  for (const RowFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // The old row goes first so that the id "bad" can be planted again for each fault; in the
    // first round the DELETE matches nothing.
    dbs_.exec(false, "DELETE FROM sessions WHERE id = 'bad';" + plant_plain("bad", "2024-02-02", fault.columns, fault.values));
    const std::string expected =
        R"({"code":"SerializationError","message":")" + fault.message + R"("})";
    auto one = call("get_session", {{"id", "bad"}});
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(write_json(one.value), expected);
    auto list = call("list_sessions", Json::object());
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(write_json(list.value), expected);
    auto mine = call("list_sessions_for_student", {{"studentId", "stu-1"}});
    EXPECT_EQ(write_json(mine.value), expected);
    // The good row still reads by itself, so the lists failed because of their other row.
    EXPECT_TRUE(call("get_session", {{"id", "good"}}).ok);
  }
}

TEST_F(ReadCommandsTest, ADamagedJsonColumnReadsNullWithOneErrorRecord) {
  // Capturing starts before the planting, so the total count at the end also shows that planting
  // logged nothing.
  palisor::testing::ScopedCapture capture;
  dbs_.exec(false, plant_plain("damaged", "2024-01-01", ", log_entries, behaviors, ai_summary_model",
                               ", '[1,', '', 'gpt-bare'"));
  const auto list = ok("list_sessions", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list.at(0).at("logEntries").is_null());
  EXPECT_TRUE(list.at(0).at("behaviors").is_null());
  EXPECT_TRUE(list.at(0).at("aiSummaryModel").is_null());
  EXPECT_TRUE(list.at(0).at("data").is_array());  // the column default "[]"
  const auto messages = capture.sink().messages(logging::Level::Error, "palisor_lib::db::sessions");
  // One record for each of the three damaged columns. They come in the order the columns are read,
  // with behaviors ahead of log_entries, although the INSERT names log_entries first. The prefix
  // also tells the required column, parse_json_col, from the optional ones.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].starts_with("parse_json_col: corrupt JSON in column \"behaviors\": ")) << messages[0];
  EXPECT_TRUE(messages[1].starts_with("parse_optional_json_col: corrupt JSON in column \"log_entries\": "))
      << messages[1];
  EXPECT_TRUE(messages[2].starts_with("parse_optional_json_col: corrupt JSON in column \"ai_summary_model\": "))
      << messages[2];
  EXPECT_EQ(capture.sink().records().size(), 3u);
}

TEST_F(ReadCommandsTest, DocumentsNestedDeeperThan127LevelsReadAsDamaged) {
  palisor::testing::ScopedCapture capture;
  // Builds a quoted SQL literal: nested(2) gives '[[]]'. Depth 127 is the last that parses and 128
  // the first that does not, so the two columns below sit on either side of the limit.
  auto nested = [](int depth) { return "'" + std::string(depth, '[') + std::string(depth, ']') + "'"; };
  dbs_.exec(false, plant_plain("deep", "2024-01-01", ", abc_entries, log_entries",
                               ", " + nested(127) + ", " + nested(128)));
  const auto session = ok("get_session", {{"id", "deep"}});
  EXPECT_TRUE(session.at("abcEntries").is_array());
  EXPECT_TRUE(session.at("logEntries").is_null());
  const auto messages = capture.sink().messages(logging::Level::Error, "palisor_lib::db::sessions");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("parse_optional_json_col: corrupt JSON in column \"log_entries\": "));
}

TEST_F(ReadCommandsTest, ADamagedColumnIsLoggedBeforeALaterColumnFailsTheRow) {
  palisor::testing::ScopedCapture capture;
  // log_entries is at index 15 and interval_sec at index 34. The damaged text is met and logged
  // first, then the real value 2.5 fails the row, so the caller gets the error while the record
  // stays.
  dbs_.exec(false, plant_plain("late", "2024-01-01", ", log_entries, interval_sec", ", '[1,', 2.5"));
  auto answer = call("get_session", {{"id", "late"}});
  EXPECT_EQ(write_json(answer.value),
            R"({"code":"SerializationError","message":"Invalid column type Real at index: 34, name: interval_sec"})");
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib::db::sessions").size(), 1u);
}

}  // namespace
}  // namespace palisor::sessions::testing

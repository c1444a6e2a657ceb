// The Interview record: the reader's object and array forms with their exact messages, the
// writer's fifteen members in field order, and the row mapping with its corrupt-JSON rule.
#include "interviews/interview_record.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capture_sink.hpp"
#include "keyed_databases.hpp"

namespace palisor::interviews {
namespace {

// Json::parse runs first, so every text passed in has to be well-formed JSON. Only faults in the
// shape of the record reach the reader under test.
std::string read_message(const std::string& text) {
  auto read = read_interview_json(Json::parse(text));
  return read ? "ok" : read.error();
}

TEST(InterviewReaderTest, MessagesOfBothForms) {
  // Has no braces around it, so that a case can add further members before closing the object.
  const std::string req = R"("id":"i","studentId":"s","createdAt":"c","status":"new")";
  // Left open on purpose: adding "]" gives exactly fifteen elements, and adding ",1]" gives
  // sixteen.
  const std::string fifteen = R"(["i","s","c","new",null,null,null,null,null,null,null,null,null,null,null)";
  // Each case expects one message, the first fault the reader meets. Names are matched by exact
  // letter case, so "ID" counts as unknown and `id` as missing, while other unknown names are
  // ignored. When a key appears twice the last value wins, which is why the added null `id` is the
  // one reported.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `id`"},
      {R"({"studentId":"s","createdAt":"c"})", "missing field `id`"},  // id named before status
      {R"({"id":"i","createdAt":"c","status":"x"})", "missing field `studentId`"},
      {R"({"ID":"i","studentId":"s","createdAt":"c","status":"x"})", "missing field `id`"},
      {"null", "invalid type: null, expected struct Interview"},
      {"5", "invalid type: integer `5`, expected struct Interview"},
      {R"("x")", "invalid type: string \"x\", expected struct Interview"},
      {"true", "invalid type: boolean `true`, expected struct Interview"},
      {"{" + req + R"(,"id":null})", "invalid type: null, expected a string"},
      {R"({"id":7,"studentId":"s","createdAt":"c","status":"new"})", "invalid type: integer `7`, expected a string"},
      // audioPath sorts before status: its fault is the one reported
      {R"({"id":"i","studentId":"s","createdAt":"c","status":false,"audioPath":3})",
       "invalid type: integer `3`, expected a string"},
      // a wrongly typed member is met before the missing keys are looked for
      {R"({"audioPath":3})", "invalid type: integer `3`, expected a string"},
      {R"({"proseRaw":{}})", "invalid type: map, expected a string"},
      {"{" + req + R"(,"foo":1,"student_id":2,"StudentId":3})", "ok"},
      {fifteen + "]", "ok"},
      {R"(["i","s","c","new"])", "invalid length 4, expected struct Interview with 15 elements"},
      {fifteen + ",1]", "invalid length 16, expected fewer elements in array"},
      {R"([1,"s","c","new",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid type: integer `1`, expected a string"},
  };
  // The input is printed with a failure, since all cases share this one line.
  for (const auto& [text, message] : cases) EXPECT_EQ(read_message(text), message) << text;
}

TEST(InterviewReaderTest, WritesAllFifteenMembersInFieldOrder) {
  // The members are out of order, one is an explicit null and one is unknown, so the expected text
  // below shows that the output order does not depend on the input.
  auto minimal = read_interview_json(Json::parse(R"({"status":"new","id":"i","createdAt":"c","studentId":"s",
      "segments":null,"audioPath":"","notes":"dropped"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  // An explicit null reads the same as an absent member.
  EXPECT_FALSE(minimal->segments);
  EXPECT_EQ(minimal->audio_path, "");
  // The text starts with "[" to show that the writer appends to the string and keeps what is
  // already there. The expected result therefore has an opening bracket and no closing one.
  std::string out = "[";
  write_interview_json(*minimal, out);
  EXPECT_EQ(out,
            R"([{"id":"i","studentId":"s","createdAt":"c","status":"new","audioPath":"","error":null,"segments":null,)"
            R"("speakerRoles":null,"evidence":null,"chunkExtractions":null,"proseRaw":null,"document":null,)"
            R"("direction":null,"reviewOverrides":null,"analysisState":null})");

  // In the array form position alone decides the field, so [1] in seventh place becomes
  // `segments`. The JSON fields are given an array, objects, strings, a number and false, to show
  // that they take any kind of value.
  auto full = read_interview_json(Json::parse(R"(["i","s","c","done","/a.wav","e",[1],{"b":1,"a":2},"ev",3,
      "prose","doc text",{"z":{"y":1,"x":2}},[],false])"));
  ASSERT_TRUE(full) << full.error();
  // Keys are sorted at every depth: inside "z" the "y" given first is written after "x".
  EXPECT_EQ(write_json(interview_to_json(*full)),
            R"({"id":"i","studentId":"s","createdAt":"c","status":"done","audioPath":"/a.wav","error":"e",)"
            R"("segments":[1],"speakerRoles":{"a":2,"b":1},"evidence":"ev","chunkExtractions":3,"proseRaw":"prose",)"
            R"("document":"doc text","direction":{"z":{"x":2,"y":1}},"reviewOverrides":[],"analysisState":false})");
  // What is written reads back as the same record.
  auto again = read_interview_json(Json::parse(write_json(interview_to_json(*full))));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);
}

TEST(InterviewRowTest, MapsRowsAndReadsCorruptJsonAsNone) {
  palisor::testing::KeyedDatabases dbs(palisor::testing::KeyedDatabases::Schema::Latest);
  // The student has to be there first, because the interviews refer to it by foreign key.
  dbs.exec(false, "INSERT INTO students (id, name) VALUES ('s1', 'Ada')");
  // The rows are written with plain SQL, which can store what the record writer would not: broken
  // JSON in `evidence` and a BLOB as `status`.
  dbs.exec(false, "INSERT INTO interviews (id, student_id, created_at, status, segments, evidence, document) VALUES "
                  "('i1', 's1', 'c', 'new', '[1,2]', '{broken', '{\"b\":1,\"a\":2}'), "
                  "('bad', 's1', 'c', X'6e6577', NULL, NULL, NULL)");
  // Has to be in place before the first row is read, or the logged error would be missed.
  palisor::testing::ScopedCapture capture;
  auto connection = db::select_connection(*dbs.state(), false);
  ASSERT_TRUE(connection);
  // The select list comes from INTERVIEW_COLUMNS, so that the columns match what the row mapping
  // expects. The statement must be stepped onto a row before it is mapped. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  auto read = [&](const std::string& id) {
    auto statement = (*connection)->prepare("SELECT " + std::string(INTERVIEW_COLUMNS) + " FROM interviews WHERE id = '" + id + "'");
    EXPECT_TRUE(statement && *statement->step());
    return interview_row_to_json(*statement);
  };
  auto good = read("i1");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->segments, Json::parse("[1,2]"));
  // Broken JSON and a plain NULL give the same empty field, so a caller can't tell them apart.
  // Only the log entry shows the difference.
  EXPECT_FALSE(good->evidence);
  EXPECT_FALSE(good->speaker_roles);
  // The stored text has "b" first; it comes back sorted because the column is parsed and written
  // anew.
  EXPECT_EQ(write_json(*good->document), R"({"a":2,"b":1})");
  const auto errors = capture.sink().messages(logging::Level::Error, kInterviewsLogTarget);
  // Counted before the "bad" row is read, so that only the broken `evidence` of "i1" can be behind
  // the entry.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("interviews: corrupt JSON in column \"evidence\": ")) << errors[0];
  EXPECT_FALSE(read("bad"));  // a BLOB status does not read as text
}

}  // namespace
}  // namespace palisor::interviews

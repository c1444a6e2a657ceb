// The indirect ABC session commands through the dispatcher on both real databases: round trips,
// the list order, create and update on existing and missing ids, the counts row, the damaged
// stored columns, an unmappable row, the move of a session's entries with its student, and the
// demonstration database while the main one is unavailable.
#include "indirect_abc/commands.hpp"

#include "core/logging.hpp"
#include "db/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "capture_sink.hpp"
#include "record_command_world.hpp"

namespace palisor::indirect_abc {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Log target by which the damaged column test picks out the messages it counts. It must equal the
// target the session reader logs with, or the counts there come out as zero.
constexpr std::string_view kSessionTarget = "palisor_lib::db::indirect_abc";

// Holds the seven required keys; the ten optional ones are left out. The entered_at value is
// treated as plain text, which is why tests may pass short values such as "1" or "x".
Json session(const std::string& id, const std::string& student, const std::string& entered_at) {
  return Json{{"id", id},
              {"studentId", student},
              {"authorName", "Kim"},
              {"authorRole", "teacher"},
              {"sourceForm", "abc-form"},
              {"enteredBy", "me"},
              {"enteredAt", entered_at}};
}

// Sets all ten optional keys on top of the required ones, so the round trip covers each of the
// seventeen members with a real value.
Json full_session() {
  Json s = session("a1", "s1", "2025-02-01T10:00:00Z");
  s["caseId"] = "case-7";
  s["sourceDocument"] = "scan.pdf";
  s["dateRangeStart"] = "2025-01-01";
  s["dateRangeEnd"] = "2025-01-31";
  s["summaryTriggers"] = "transitions";
  s["summaryStops"] = "quiet corner";
  s["summaryGetAvoid"] = "avoids work";
  // The second behavior has a null definition, to show that the null is kept as a member and not
  // dropped.
  s["behaviors"] = Json::array({Json{{"id", "b1"}, {"name", "Hit"}, {"definition", "open hand"}},
                                Json{{"id", "b2"}, {"name", "Kick"}, {"definition", nullptr}}});
  // Keys are given as z, a and expected in the column as a, z. The mix of integer, fraction, text
  // and nested object checks that free-form content is kept as it was sent.
  s["formSnapshot"] = Json{{"z", Json::array({1, 2.5, "x"})}, {"a", Json{{"nested", true}}}};
  s["roundStatus"] = "draft";
  return s;
}

// As each test runs for both parameter values, a helper that left out demo() would quietly test
// only one database. No session is set up in advance: every test creates those it needs, for the
// students s1 and s2 that the world supplies.
class IndirectAbcSessionCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string query(const std::string& sql) { return world_.query(demo(), sql); }
  void exec(const std::string& sql) { world_.exec(demo(), sql); }
  std::string create(const Json& s) { return call("create_indirect_abc_session", {{"session", s}}); }
  // An entry row written straight into the table.
  void entry(const std::string& id, const std::string& session, const std::string& student, const std::string& date,
             const std::string& setting) {
    // Goes past the entry commands, so these tests depend only on the session commands. The
    // session and the student must exist already. The values are pasted into the SQL as they are,
    // so none may contain a quote.
    exec("INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, "
         "antecedent_categories, behavior, consequence_categories, created_at, updated_at) VALUES ('" +
         id + "', '" + session + "', '" + student + "', '" + date + "', '" + setting +
         "', '[]', 'hit', '[]', 'c', 'u')");
  }

  RecordCommandWorld world_{indirect_abc_commands()};
};

// One session is taken through its whole life, and later steps rely on earlier ones: the update
// needs the stored a1, and the delete needs the entry written just before it.
TEST_P(IndirectAbcSessionCommandsTest, CreateGetUpdateDeleteRoundTrip) {
  const Json sent = full_session();
  EXPECT_EQ(create(sent), "ok null");
  const shell::CallAnswer got = world_.answer("get_indirect_abc_session", {{"id", "a1"}}, demo());
  ASSERT_TRUE(got.ok) << got.value.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.value.items()) keys.push_back(key);
  // Compares the member names in answer order, so a reordered field fails here even when every
  // value is right.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "studentId", "caseId", "authorName", "authorRole", "sourceForm",
                                            "sourceDocument", "dateRangeStart", "dateRangeEnd", "enteredBy",
                                            "enteredAt", "summaryTriggers", "summaryStops", "summaryGetAvoid",
                                            "behaviors", "formSnapshot", "roundStatus"}));
  for (const auto& [key, value] : sent.items()) {
    if (key == "behaviors") continue;  // written in its own key order, checked below
    EXPECT_EQ(got.value[key], value) << key;
  }
  // Compared as text because the member order of a catalog entry, id, name, definition, is part of
  // the check.
  EXPECT_EQ(got.value["behaviors"].dump(),
            "[{\"id\":\"b1\",\"name\":\"Hit\",\"definition\":\"open hand\"},"
            "{\"id\":\"b2\",\"name\":\"Kick\",\"definition\":null}]");
  EXPECT_EQ(query("SELECT form_snapshot FROM indirect_abc_sessions"), "{\"a\":{\"nested\":true},\"z\":[1,2.5,\"x\"]}");

  // A second create with the same id changes nothing, whatever it holds.
  Json other = session("a1", "no-such-student", "2030");
  // The student does not exist, yet the answer is success: the repeated id makes the command leave
  // the row alone before the foreign key can matter. Creating an entry with a repeated id is an
  // error instead.
  EXPECT_EQ(create(other), "ok null");
  EXPECT_EQ(query("SELECT entered_at FROM indirect_abc_sessions WHERE id = 'a1'"), "2025-02-01T10:00:00Z");

  // Update overwrites every column: optional values left out become NULL.
  Json updated = session("a1", "s1", "2025-03-01");
  // An empty catalog is a value of its own. It must be stored as [] and read back as an empty
  // array, unlike the values left out, which become NULL.
  updated["behaviors"] = Json::array();
  EXPECT_EQ(call("update_indirect_abc_session", {{"session", updated}}), "ok null");
  const shell::CallAnswer after = world_.answer("get_indirect_abc_session", {{"id", "a1"}}, demo());
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value["enteredAt"], "2025-03-01");
  EXPECT_EQ(after.value["behaviors"], Json::array());
  for (const char* key : {"caseId", "sourceDocument", "summaryStops", "formSnapshot", "roundStatus"}) {
    EXPECT_TRUE(after.value[key].is_null()) << key;
  }
  EXPECT_EQ(query("SELECT behaviors FROM indirect_abc_sessions"), "[]");

  // An update of an unknown id creates nothing.
  EXPECT_EQ(call("update_indirect_abc_session", {{"session", session("zz", "s1", "x")}}), "ok null");
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_sessions"), "1");

  // Delete takes the entries with it; a second delete is still a success.
  entry("e1", "a1", "s1", "2025-01-05", "class");
  // No entry is deleted by the test itself, so the empty entries table afterwards shows that the
  // session's delete took e1 along.
  EXPECT_EQ(call("delete_indirect_abc_session", {{"id", "a1"}}), "ok null");
  // A session that is gone is answered with null, not with an error.
  EXPECT_EQ(call("get_indirect_abc_session", {{"id", "a1"}}), "ok null");
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_entries"), "0");
  EXPECT_EQ(call("delete_indirect_abc_session", {{"id", "a1"}}), "ok null");

  // The other database never saw any of it.
  EXPECT_EQ(world_.query(!demo(), "SELECT COUNT(*) FROM indirect_abc_sessions"), "0");
}

// Refusals from reading the arguments name the argument and the command, while those from the
// database carry only the database's text. Neither kind may leave a row behind.
TEST_P(IndirectAbcSessionCommandsTest, RefusalsAnswerOneTextAndStoreNothing) {
  EXPECT_EQ(create(session("a1", "nobody", "x")), "err \"FOREIGN KEY constraint failed\"");
  // With several required keys missing, only the first one, id, is reported.
  EXPECT_EQ(call("create_indirect_abc_session", {{"session", Json::object()}}),
            "err \"invalid args `session` for command `create_indirect_abc_session`: missing field `id`\"");
  Json bad_catalog = session("a1", "s1", "x");
  // A catalog entry may also be an array read by position, and it then needs three elements. One
  // element is refused while the argument is read, so it does not matter that a1 has not been
  // stored yet.
  bad_catalog["behaviors"] = Json::array({Json::array({"b1"})});
  EXPECT_EQ(call("update_indirect_abc_session", {{"session", bad_catalog}}),
            "err \"invalid args `session` for command `update_indirect_abc_session`: invalid length 1, expected "
            "struct BehaviorCatalogEntry with 3 elements\"");
  EXPECT_EQ(call("get_indirect_abc_session", Json::object()),
            "err \"invalid args `id` for command `get_indirect_abc_session`: command get_indirect_abc_session missing "
            "required key id\"");
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_sessions"), "0");

  // Moving a stored session to an unknown student fails and keeps it where it was.
  ASSERT_EQ(create(session("a1", "s1", "x")), "ok null");
  // The foreign key failure has to undo the update as a whole, so the session still belongs to s1
  // afterwards.
  EXPECT_EQ(call("update_indirect_abc_session", {{"session", session("a1", "nobody", "x")}}),
            "err \"FOREIGN KEY constraint failed\"");
  EXPECT_EQ(query("SELECT student_id FROM indirect_abc_sessions"), "s1");
}

// The sessions are created neither in ascending nor in descending order, and a3 has the latest
// date but belongs to s2, so a missing filter would put it first.
TEST_P(IndirectAbcSessionCommandsTest, ListsNewestEnteredFirstAndOnlyTheStudents) {
  for (const auto& [id, student, at] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a1", "s1", "2025-01-09"}, {"a2", "s1", "2025-01-10"}, {"a3", "s2", "2025-01-11"}, {"a4", "s1", "2024"}}) {
    ASSERT_EQ(create(session(id, student, at)), "ok null");
  }
  const shell::CallAnswer listed = world_.answer("list_indirect_abc_sessions_for_student", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::string ids;
  for (const auto& s : listed.value) ids += s["id"].get<std::string>() + " ";
  EXPECT_EQ(ids, "a2 a1 a4 ");  // text order: "2025-01-10" > "2025-01-09" > "2024"
  // List items are complete records with all seventeen members, not a shortened form.
  EXPECT_EQ(listed.value[0].size(), 17u);
  // An unknown student is not an error for the list or for the counts; both answer an empty array.
  EXPECT_EQ(call("list_indirect_abc_sessions_for_student", {{"studentId", "nobody"}}), "ok []");
  EXPECT_EQ(call("list_indirect_abc_session_counts", {{"studentId", "nobody"}}), "ok []");
}

// Builds entries whose count, date range and most frequent setting can be worked out by hand, then
// compares whole rows.
TEST_P(IndirectAbcSessionCommandsTest, CountsRowMatchesTheStoredEntries) {
  ASSERT_EQ(create(session("a1", "s1", "1")), "ok null");
  ASSERT_EQ(create(session("a2", "s1", "2")), "ok null");
  ASSERT_EQ(create(session("a3", "s1", "3")), "ok null");
  ASSERT_EQ(create(session("b1", "s2", "4")), "ok null");
  int n = 0;
  // The counter gives the entries the ids e0, e1 and so on, which must differ because id is
  // unique. Every entry names s1, even the one put into b1, a session of s2.
  auto add = [&](const std::string& session_id, const std::string& date, const std::string& setting) {
    entry("e" + std::to_string(n++), session_id, "s1", date, setting);
  };
  // With the three centers entries and the one transition below, a1 gets 3 + 3 + 1 = 7 entries and
  // a tie for the top setting. The tie goes to "centers", although circle-time was added first.
  // "2024-2-9" becomes the latest date because its '2' is greater than the '0' of "2024-03".
  for (const char* date : {"2024-03-02", "2024-03-01", "2024-2-9"}) add("a1", date, "circle-time");
  for (const char* date : {"2024-03-05", "2024-03-03", "2024-03-04"}) add("a1", date, "centers");
  add("a1", "2024-03-06", "transition");
  add("a2", "2024-05-01", "");
  add("a2", "2024-04-01", "");
  // Rows follow the session's student and not the entry's, so b1 must not appear in the counts for
  // s1 although this entry names s1.
  add("b1", "2024-01-01", "lunch");

  const shell::CallAnswer counts = world_.answer("list_indirect_abc_session_counts", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(counts.ok) << counts.value.dump();
  std::vector<std::string> rows;
  for (const auto& row : counts.value) rows.push_back(row.dump());
  // The order of the rows is not part of the check. Each text starts with its session id, so
  // sorting puts them in the order a1, a2, a3.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      // the tie of three goes to the key that sorts first; dates compare as text
                      R"({"sessionId":"a1","count":7,"dateMin":"2024-03-01","dateMax":"2024-2-9","topSettingKey":"centers"})",
                      R"({"sessionId":"a2","count":2,"dateMin":"2024-04-01","dateMax":"2024-05-01","topSettingKey":null})",
                      R"({"sessionId":"a3","count":0,"dateMin":null,"dateMax":null,"topSettingKey":null})"}));
}

// A damaged optional column must not make the session unreadable: it reads as null, an error is
// logged, and the other members still arrive.
TEST_P(IndirectAbcSessionCommandsTest, DamagedStoredColumnsAreLoggedAndReadAsNull) {
  struct Case {
    const char* behaviors;    // SQL literal
    const char* form;         // SQL literal
    std::vector<std::string> logs;
  };
  // The catalog passes two checks, parsing and shape. Text that does not parse is logged, becomes
  // null, and that null then fails the shape check, which gives two messages. Valid JSON of the
  // wrong shape gives one. A single bad entry, here b2 without a name, turns the whole catalog
  // into null. The last case shows that an SQL NULL is silent, whereas the stored text null is
  // logged.
  const std::vector<Case> cases = {
      {"'not json'", "NULL",
       {"indirect_abc: corrupt JSON in column \"behaviors\": ",
        "indirect_abc: corrupt behavior catalog in column \"behaviors\": invalid type: null, expected a sequence"}},
      {"''", "NULL", {"indirect_abc: corrupt JSON in column \"behaviors\": ", "indirect_abc: corrupt behavior catalog"}},
      {"'{\"id\":\"b1\"}'", "NULL",
       {"indirect_abc: corrupt behavior catalog in column \"behaviors\": invalid type: map, expected a sequence"}},
      {"'[{\"id\":\"b1\",\"name\":\"Hit\"},{\"id\":\"b2\"}]'", "NULL",
       {"indirect_abc: corrupt behavior catalog in column \"behaviors\": missing field `name`"}},
      {"'null'", "NULL", {"indirect_abc: corrupt behavior catalog in column \"behaviors\": invalid type: null"}},
      {"NULL", "'{oops'", {"indirect_abc: corrupt JSON in column \"form_snapshot\": "}},
  };
  ASSERT_EQ(create(session("a1", "s1", "x")), "ok null");
  for (const Case& c : cases) {
    // Both columns are set in every case, so damage from the previous case is overwritten and the
    // row need not be created again.
    exec(std::string("UPDATE indirect_abc_sessions SET behaviors = ") + c.behaviors + ", form_snapshot = " + c.form);
    // Begins after the damage is written and ends with the loop body, so the count below belongs
    // to this one read.
    palisor::testing::ScopedCapture capture;
    const shell::CallAnswer got = world_.answer("get_indirect_abc_session", {{"id", "a1"}}, demo());
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_TRUE(got.value["behaviors"].is_null()) << c.behaviors;
    EXPECT_TRUE(got.value["formSnapshot"].is_null()) << c.form;
    EXPECT_EQ(got.value["authorName"], "Kim");
    const auto messages = capture.sink().messages(logging::Level::Error, kSessionTarget);
    // Stops the test on a mismatch, because the loop below would otherwise index past the end of
    // c.logs.
    ASSERT_EQ(messages.size(), c.logs.size()) << c.behaviors;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // A prefix test: the expected text must begin at position 0, and what the parser adds after
      // it is left open.
      EXPECT_EQ(messages[i].rfind(c.logs[i], 0), 0u) << messages[i];
    }
  }
}

// In contrast to a damaged JSON column, a required column of the wrong type cannot be replaced by
// null, so the read fails.
TEST_P(IndirectAbcSessionCommandsTest, UnmappableRowFailsGetAndTheWholeList) {
  ASSERT_EQ(create(session("a1", "s1", "1")), "ok null");
  ASSERT_EQ(create(session("a2", "s1", "2")), "ok null");
  // Stores a blob where text is expected, which the text column accepts but the reader does not.
  exec("UPDATE indirect_abc_sessions SET author_name = x'00ff' WHERE id = 'a1'");
  const std::string got = call("get_indirect_abc_session", {{"id", "a1"}});
  EXPECT_EQ(got.rfind("err \"", 0), 0u) << got;
  // The index counts columns from zero in the order they are read: id 0, studentId 1, caseId 2,
  // authorName 3.
  EXPECT_NE(got.find("index: 3"), std::string::npos) << got;
  // One bad row fails the whole list, with exactly the text that the single read gave; the
  // readable a2 is not returned on its own.
  EXPECT_EQ(call("list_indirect_abc_sessions_for_student", {{"studentId", "s1"}}), got);
  // The damage is limited to reads that touch a1, so a2 can still be fetched by its id.
  EXPECT_EQ(call("get_indirect_abc_session", {{"id", "a2"}}).rfind("ok {", 0), 0u);
}

// Entries carry their own student id beside the session's, so changing a session's student has to
// change its entries too, or they would remain listed under the old student.
TEST_P(IndirectAbcSessionCommandsTest, MovingASessionMovesTheEntriesOfItsOldStudent) {
  ASSERT_EQ(create(session("a1", "s1", "1")), "ok null");
  ASSERT_EQ(create(session("a2", "s1", "2")), "ok null");
  entry("e1", "a1", "s1", "d", "x");
  entry("e2", "a1", "s1", "d", "x");
  entry("e3", "a2", "s1", "d", "x");  // another session of the old student stays put

  EXPECT_EQ(call("update_indirect_abc_session", {{"session", session("a1", "s2", "1")}}), "ok null");
  // The inner query sorts the rows before group_concat joins them, so that the expected text lines
  // up as e1, e2, e3.
  EXPECT_EQ(query("SELECT group_concat(id || '=' || student_id, ' ') FROM (SELECT * FROM indirect_abc_entries "
                  "ORDER BY id)"),
            "e1=s2 e2=s2 e3=s1");
  // Back again: the update that names the same student touches no entry.
  EXPECT_EQ(call("update_indirect_abc_session", {{"session", session("a1", "s1", "1")}}), "ok null");
  EXPECT_EQ(query("SELECT group_concat(student_id, ' ') FROM (SELECT * FROM indirect_abc_entries ORDER BY id)"),
            "s1 s1 s1");
}

// The reason set on the main state must block only calls for the main database. The same two calls
// run for both parameter values, and only the expected answers differ.
TEST_P(IndirectAbcSessionCommandsTest, DemonstrationDatabaseWorksWhileMainIsUnavailable) {
  // From here on this text is itself the error that calls on the main database answer, for writes
  // and for reads.
  world_.dbs().state()->set_unavailability_reason("The database is being restored.");
  const std::string answer = create(session("a1", "s1", "x"));
  const std::string listed = call("list_indirect_abc_sessions_for_student", {{"studentId", "s1"}});
  if (demo()) {
    EXPECT_EQ(answer, "ok null");
    // The opening brace after the bracket shows that the list is not empty, so the create before
    // it really stored its row.
    EXPECT_EQ(listed.rfind("ok [{", 0), 0u) << listed;
  } else {
    EXPECT_EQ(answer, "err \"The database is being restored.\"");
    EXPECT_EQ(listed, "err \"The database is being restored.\"");
  }
}

// The generated names end in Main for false and Demo for true, so a failing run shows which
// database it used.
INSTANTIATE_TEST_SUITE_P(BothDatabases, IndirectAbcSessionCommandsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Demo" : "Main"; });

}  // namespace
}  // namespace palisor::indirect_abc

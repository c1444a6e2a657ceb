// The indirect ABC entry commands through the dispatcher on both real databases: round trips with
// the counts row, the refusals (category values, duplicate ids, unknown rows), the update's kept
// created_at, the two list orders, damaged stored JSON, and the removal of a student's sessions.
#include "indirect_abc/commands.hpp"

#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "capture_sink.hpp"
#include "record_command_world.hpp"

namespace palisor::indirect_abc {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Log target that the damaged JSON test filters on when it reads captured messages. Text logged
// under another target would not be counted there, so this must stay equal to the target the entry
// reader logs with.
constexpr std::string_view kTarget = "palisor_lib::db::indirect_abc";

// Holds just the ten required keys, so a test that wants one of the eight optional ones adds it to
// the result. The student is fixed to s1, and createdAt and updatedAt start out equal, so a test
// that must tell the two apart has to overwrite one of them.
Json entry(const std::string& id, const std::string& session, const std::string& date, const std::string& created) {
  return Json{{"id", id},
              {"sessionId", session},
              {"studentId", "s1"},
              {"incidentDate", date},
              {"setting", "class"},
              {"antecedentCategories", Json::array({"demand"})},
              {"behavior", "hit"},
              {"consequenceCategories", Json::array()},
              {"createdAt", created},
              {"updatedAt", created}};
}

// The bool parameter picks the database, and every helper passes it on through demo(), so each
// test body runs once per database. Asking world_ with !demo() looks at the database the test did
// not write to.
class IndirectAbcEntryCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Entries refer to a session and a student by foreign key, so the sessions have to be there
  // before any create can succeed. a1 and a2 belong to s1, b1 to s2. The students themselves are
  // not inserted here; the tests count on the world to hold s1 and s2.
  void SetUp() override {
    for (const auto& [id, student] : {std::pair{"a1", "s1"}, std::pair{"a2", "s1"}, std::pair{"b1", "s2"}}) {
      // The literal is wrapped in std::string because id is a plain character pointer here, and
      // adding two pointers does not compile.
      exec(std::string("INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, "
                       "entered_by, entered_at) VALUES ('") +
           id + "', '" + student + "', 'Kim', 'teacher', 'form', 'me', 'now')");
    }
  }
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string query(const std::string& sql) { return world_.query(demo(), sql); }
  void exec(const std::string& sql) { world_.exec(demo(), sql); }
  std::string create(const Json& e) { return call("create_indirect_abc_entry", {{"entry", e}}); }
  // Reduces a list answer to its ids in answer order, so one string comparison checks both content
  // and order, as in "first second late". A refused call gives "err " plus the error, which makes
  // the comparison fail with the reason in view.
  std::string ids(const std::string& command, const Json& args) {
    const shell::CallAnswer answer = world_.answer(command, args, demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string out;
    for (const auto& e : answer.value) out += (out.empty() ? "" : " ") + e["id"].get<std::string>();
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so every test works on a world of its
  // own.
  RecordCommandWorld world_{indirect_abc_commands()};
};

// The steps build on each other: e1 and e2 both sit in a1 when the counts are read, the update
// then moves e1 to a2, and the last part deletes it.
TEST_P(IndirectAbcEntryCommandsTest, RoundTripWithTheCountsRow) {
  Json full = entry("e1", "a1", "2024-03-02", "c1");
  full["caseId"] = "case";
  full["incidentTime"] = "";
  full["antecedentNote"] = "before";
  full["severity"] = "2";
  // The keys go in as b, a and are expected in the column as a, b, so this also pins the key order
  // of nested objects.
  full["consequenceCategories"] = Json::array({Json{{"b", 1}, {"a", 2}}});
  full["consequenceNote"] = "after";
  full["flaggedTerms"] = Json{{"z", true}, {"m", Json::array()}};
  full["behaviorIds"] = Json::array({"b1", "b2"});
  full["settingNote"] = "by the door";
  ASSERT_EQ(create(full), "ok null");
  const shell::CallAnswer got = world_.answer("get_indirect_abc_entry", {{"id", "e1"}}, demo());
  ASSERT_TRUE(got.ok) << got.value.dump();
  // The keys are collected in the order of the answer, because that order is part of what is
  // checked and a lookup by key would not notice a change.
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "studentId", "caseId", "incidentDate", "incidentTime",
                                            "setting", "antecedentCategories", "antecedentNote", "behavior",
                                            "severity", "consequenceCategories", "consequenceNote", "flaggedTerms",
                                            "behaviorIds", "createdAt", "updatedAt", "settingNote"}));
  // Works because the record above was given all eighteen keys; a key that was not sent would go
  // unchecked by this loop.
  for (const auto& [key, value] : full.items()) EXPECT_EQ(got.value[key], value) << key;
  // Joining with || gives NULL as soon as one part is NULL, so the comparison also shows that all
  // three columns were filled. The texts are compact JSON with sorted object keys.
  EXPECT_EQ(query("SELECT flagged_terms || ' ' || consequence_categories || ' ' || behavior_ids FROM "
                  "indirect_abc_entries"),
            "{\"m\":[],\"z\":true} [{\"a\":2,\"b\":1}] [\"b1\",\"b2\"]");

  // Only the required keys: the optional values are stored NULL and read back null.
  ASSERT_EQ(create(entry("e2", "a1", "2024-03-09", "c2")), "ok null");
  const shell::CallAnswer bare = world_.answer("get_indirect_abc_entry", {{"id", "e2"}}, demo());
  ASSERT_TRUE(bare.ok);
  for (const char* key : {"caseId", "incidentTime", "antecedentNote", "severity", "consequenceNote", "flaggedTerms",
                          "behaviorIds", "settingNote"}) {
    EXPECT_TRUE(bare.value[key].is_null()) << key;
  }
  // Asks the table itself, since a null in the answer cannot show how it was stored. A column
  // holding the JSON text null would not match IS NULL.
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_entries WHERE flagged_terms IS NULL AND behavior_ids IS NULL"),
            "1");

  // Both entries are in a1 now, so its row must show a count of 2 with the two dates as its range.
  const shell::CallAnswer counts = world_.answer("list_indirect_abc_session_counts", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(counts.ok);
  std::string rows;
  for (const auto& row : counts.value) rows += row.dump() + "\n";
  // Rows are searched for in the joined text, not compared by position, so the test does not
  // depend on the order of the sessions.
  EXPECT_NE(rows.find(R"({"sessionId":"a1","count":2,"dateMin":"2024-03-02","dateMax":"2024-03-09","topSettingKey":"class"})"),
            std::string::npos)
      << rows;
  // A session without entries still gets a row, with a count of 0 and nulls for the dates and the
  // top setting.
  EXPECT_NE(rows.find(R"({"sessionId":"a2","count":0,"dateMin":null,"dateMax":null,"topSettingKey":null})"),
            std::string::npos)
      << rows;

  // Update: created_at stays, everything else follows the record; the entry may change session.
  Json changed = entry("e1", "a2", "2024-04-01", "other-created");
  // Differs from createdAt so that the stored pair "c1 u2" shows which of the two columns followed
  // the record.
  changed["updatedAt"] = "u2";
  // An empty list is a value and is stored as [], whereas flaggedTerms, absent from this record,
  // must overwrite the earlier object with NULL.
  changed["behaviorIds"] = Json::array();
  EXPECT_EQ(call("update_indirect_abc_entry", {{"entry", changed}}), "ok null");
  // COALESCE is needed because flagged_terms is expected to be NULL here, and a bare NULL would
  // turn the whole joined text into NULL.
  EXPECT_EQ(query("SELECT created_at || ' ' || updated_at || ' ' || session_id || ' ' || behavior_ids || ' ' || "
                  "COALESCE(flagged_terms, 'NULL') FROM indirect_abc_entries WHERE id = 'e1'"),
            "c1 u2 a2 [] NULL");
  EXPECT_EQ(ids("list_indirect_abc_entries_for_session", {{"sessionId", "a2"}}), "e1");
  // An update of an unknown id answers success but inserts nothing: the count stays at 2, for e1
  // and e2.
  EXPECT_EQ(call("update_indirect_abc_entry", {{"entry", entry("zz", "a1", "d", "c")}}), "ok null");
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_entries"), "2");

  EXPECT_EQ(call("delete_indirect_abc_entry", {{"id", "e1"}}), "ok null");
  // A missing entry is answered with null and not with an error, and deleting it again succeeds as
  // well.
  EXPECT_EQ(call("get_indirect_abc_entry", {{"id", "e1"}}), "ok null");
  EXPECT_EQ(call("delete_indirect_abc_entry", {{"id", "e1"}}), "ok null");
  EXPECT_EQ(world_.query(!demo(), "SELECT COUNT(*) FROM indirect_abc_entries"), "0");
}

// The cases are refused at three stages: while the argument is read, when the category values are
// checked, and by the foreign keys when the row is written. Only the first kind carries the
// "invalid args" prefix with the argument and command names.
TEST_P(IndirectAbcEntryCommandsTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    Json entry;
    std::string answer;
  };
  Json null_antecedent = entry("x", "a1", "d", "c");
  null_antecedent["antecedentCategories"] = nullptr;
  Json object_consequence = entry("x", "a1", "d", "c");
  object_consequence["consequenceCategories"] = Json{{"a", 1}};
  // Copied from the null case and then broken in the second value too. The answer must name null,
  // which shows that the antecedent value is checked before the consequence value.
  Json both_wrong = null_antecedent;
  both_wrong["consequenceCategories"] = "text";
  Json unknown_session = entry("x", "nope", "d", "c");
  Json unknown_student = entry("x", "a1", "d", "c");
  unknown_student["studentId"] = "nobody";
  Json missing_behavior = entry("x", "a1", "d", "c");
  missing_behavior.erase("behavior");
  // An entry may also come as an array read by position. It then needs all 18 elements, so two
  // give a length error and not a missing field.
  Json short_array = Json::array({"x", "a1"});
  const std::vector<Case> cases = {
      {"antecedent null", null_antecedent, "err \"expected JSON array, got null\""},
      {"consequence object", object_consequence, "err \"expected JSON array, got other\""},
      {"both wrong", both_wrong, "err \"expected JSON array, got null\""},
      {"unknown session", unknown_session, "err \"FOREIGN KEY constraint failed\""},
      {"unknown student", unknown_student, "err \"FOREIGN KEY constraint failed\""},
      {"missing behavior", missing_behavior,
       "err \"invalid args `entry` for command `create_indirect_abc_entry`: missing field `behavior`\""},
      {"short array", short_array,
       "err \"invalid args `entry` for command `create_indirect_abc_entry`: invalid length 2, expected struct "
       "IndirectAbcEntry with 18 elements\""},
  };
  for (const Case& c : cases) EXPECT_EQ(create(c.entry), c.answer) << c.what;
  // One count after the loop is enough, because a row written by any of the cases would still be
  // there.
  EXPECT_EQ(query("SELECT COUNT(*) FROM indirect_abc_entries"), "0");

  // A second create with a stored id fails and keeps the stored entry.
  ASSERT_EQ(create(entry("e1", "a1", "d1", "c")), "ok null");
  // Session a2 exists, so the repeated id is the only thing that can fail here. This differs from
  // creating a session, where a repeated id is answered as success.
  EXPECT_EQ(create(entry("e1", "a2", "d2", "c")), "err \"UNIQUE constraint failed: indirect_abc_entries.id\"");
  EXPECT_EQ(query("SELECT session_id || incident_date FROM indirect_abc_entries"), "a1d1");
  // An update with a bad category value writes nothing either.
  Json bad_update = entry("e1", "a1", "d9", "c");
  // A number falls under "other"; null is the one kind that the message names separately.
  bad_update["consequenceCategories"] = 3;
  EXPECT_EQ(call("update_indirect_abc_entry", {{"entry", bad_update}}), "err \"expected JSON array, got other\"");
  EXPECT_EQ(query("SELECT incident_date FROM indirect_abc_entries"), "d1");
}

// Entries are created out of order so that insertion order cannot pass for sorting. "second" and
// "first" share a date and are told apart by createdAt, c2 against c1.
TEST_P(IndirectAbcEntryCommandsTest, ListsOrderByIncidentDateThenCreatedAtAsText) {
  ASSERT_EQ(create(entry("late", "a1", "2024-03-02", "c0")), "ok null");
  ASSERT_EQ(create(entry("second", "a1", "2024-03-01", "c2")), "ok null");
  ASSERT_EQ(create(entry("first", "a1", "2024-03-01", "c1")), "ok null");
  EXPECT_EQ(ids("list_indirect_abc_entries_for_session", {{"sessionId", "a1"}}), "first second late");
  // The student list is the exact reverse of the session list: the latest date comes first, and
  // within one date the later createdAt.
  EXPECT_EQ(ids("list_indirect_abc_entries_for_student", {{"studentId", "s1"}}), "late second first");

  ASSERT_EQ(create(entry("nine", "a2", "2024-3-9", "c")), "ok null");
  ASSERT_EQ(create(entry("ten", "a2", "2024-3-10", "c")), "ok null");
  // Dates compare as text: "2024-3-10" sorts before "2024-3-9" because '1' is less than '9',
  // although the day is later.
  EXPECT_EQ(ids("list_indirect_abc_entries_for_session", {{"sessionId", "a2"}}), "ten nine");
  EXPECT_EQ(call("list_indirect_abc_entries_for_session", {{"sessionId", "none"}}), "ok []");
  // s2 has session b1 but no entries, so the answer is an empty list, just as for an unknown
  // session.
  EXPECT_EQ(call("list_indirect_abc_entries_for_student", {{"studentId", "s2"}}), "ok []");
}

// Damage in one column must not cost the rest of the row: the list still succeeds and the other
// members stay readable.
TEST_P(IndirectAbcEntryCommandsTest, DamagedStoredJsonIsLoggedAndReplaced) {
  struct Case {
    const char* column;
    const char* stored;  // SQL literal
    const char* key;
    Json answered;
    std::vector<std::string> logs;  // message prefixes
  };
  // Text that does not parse gives an empty array for the antecedent categories and null for the
  // optional columns. JSON that parses is passed through for the category columns even if it is no
  // array, without a log. Behavior ids are checked twice: '[oops' fails to parse and becomes null,
  // and that null then fails as a list, hence two messages.
  const std::vector<Case> cases = {
      {"antecedent_categories", "'not json'", "antecedentCategories", Json::array(),
       {"indirect_abc: corrupt JSON in column \"antecedent_categories\": "}},
      {"antecedent_categories", "'{\"a\":1}'", "antecedentCategories", Json{{"a", 1}}, {}},
      {"consequence_categories", "'null'", "consequenceCategories", nullptr, {}},
      {"flagged_terms", "'{bad'", "flaggedTerms", nullptr, {"indirect_abc: corrupt JSON in column \"flagged_terms\": "}},
      {"behavior_ids", "'[oops'", "behaviorIds", nullptr,
       {"indirect_abc: corrupt JSON in column \"behavior_ids\": ",
        "indirect_abc: corrupt behavior id list in column \"behavior_ids\": invalid type: null, expected a sequence"}},
      {"behavior_ids", "'[1, 2]'", "behaviorIds", nullptr,
       {"indirect_abc: corrupt behavior id list in column \"behavior_ids\": invalid type: integer `1`, expected a "
        "string"}},
  };
  for (const Case& c : cases) {
    // Starts each case from one undamaged row, so that damage from the case before cannot add
    // messages of its own.
    exec("DELETE FROM indirect_abc_entries");
    ASSERT_EQ(create(entry("e1", "a1", "d", "c")), "ok null");
    // Written by SQL because the create command refuses such values. No WHERE is needed, as the
    // table holds this one row.
    exec(std::string("UPDATE indirect_abc_entries SET ") + c.column + " = " + c.stored);
    // Declared inside the loop, so each case counts only the messages logged since its own capture
    // began.
    palisor::testing::ScopedCapture capture;
    const shell::CallAnswer listed = world_.answer("list_indirect_abc_entries_for_student", {{"studentId", "s1"}}, demo());
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0][c.key], c.answered) << c.column << " " << c.stored;
    EXPECT_EQ(listed.value[0]["behavior"], "hit");
    const auto messages = capture.sink().messages(logging::Level::Error, kTarget);
    // Must stop the test on a mismatch, since the loop below uses the same index for c.logs.
    ASSERT_EQ(messages.size(), c.logs.size()) << c.column << " " << c.stored;
    // rfind with position 0 finds the text only at the very start, which makes it a prefix test.
    // The parser's own wording after the prefix is left open.
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].rfind(c.logs[i], 0), 0u) << messages[i];
  }
}

// Entries go with their session and not with the student they name. The one for s2 in a1 is
// removed because a1 belongs to s1, while the one for s1 in b1 stays because b1 belongs to s2. The
// foreign keys accept such mixed pairs, as both ids exist.
TEST_P(IndirectAbcEntryCommandsTest, RemovingAStudentsSessionsTakesTheirEntriesOnly) {
  Json foreign = entry("in-a1-of-s2", "a1", "d", "c");
  foreign["studentId"] = "s2";
  ASSERT_EQ(create(foreign), "ok null");
  ASSERT_EQ(create(entry("in-a2", "a2", "d", "c")), "ok null");
  Json of_s1_in_b1 = entry("in-b1-of-s1", "b1", "d", "c");
  ASSERT_EQ(create(of_s1_in_b1), "ok null");

  EXPECT_EQ(call("delete_indirect_abc_sessions_for_student", {{"studentId", "s1"}}), "ok null");
  EXPECT_EQ(query("SELECT group_concat(id, ' ') FROM indirect_abc_sessions"), "b1");
  EXPECT_EQ(query("SELECT group_concat(id, ' ') FROM indirect_abc_entries"), "in-b1-of-s1");
  EXPECT_EQ(call("delete_indirect_abc_sessions_for_student", {{"studentId", "nobody"}}), "ok null");
  EXPECT_EQ(world_.query(!demo(), "SELECT COUNT(*) FROM indirect_abc_sessions"), "0");
}

// Bool() yields false and true, which the naming function turns into the suffixes Main and Demo.
INSTANTIATE_TEST_SUITE_P(BothDatabases, IndirectAbcEntryCommandsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Demo" : "Main"; });

}  // namespace
}  // namespace palisor::indirect_abc

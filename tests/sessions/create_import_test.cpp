// create_session and import_session through the dispatcher: every argument and every field read
// back so that a binding or mapping mix-up fails, the defaults and conflicts of the insert, the
// replacement by an import, and the decoder's refusals as the command answers them.
#include "sessions/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_world.hpp"

namespace palisor::sessions::testing {
namespace {

// The 36 arguments of create_session, each holding a value no other holds.
Json create_arguments() {
  // Distinct values matter because two swapped columns holding equal values would read back as
  // correct. The flags cannot all differ, so the test that uses this list makes a second call for
  // them. The members of `behaviors` are listed out of byte order on purpose of the stored-text
  // check: name comes before id.
  return {{"id", "new-1"},
          {"studentId", "stu-1"},
          {"studentName", "Name"},
          {"date", "2024-03-04"},
          {"method", "DURATION"},
          {"behaviors", Json::array({{{"name", "b"}, {"id", 1}}})},
          {"duration", 11},
          {"observationDuration", 55.5},
          {"sessionCode", "CODE"},
          {"intervalCount", 22},
          {"data", {{"k", "data"}}},
          {"phase", "PHASE"},
          {"context", "CONTEXT"},
          {"sessionNotes", "NOTES"},
          {"logEntries", {{"k", "log"}}},
          {"abcEntries", {{"k", "abc"}}},
          {"narrativeEntries", {{"k", "narrative"}}},
          {"durationEntries", {{"k", "duration"}}},
          {"latencyEntries", {{"k", "latency"}}},
          {"summaryData", {{"k", "summary"}}},
          {"activityLog", {{"k", "activity"}}},
          {"peerEnabled", true},
          {"peerEveryN", 33},
          {"peerData", {{"k", "peer"}}},
          {"intervalSec", 44},
          {"source", "SOURCE"},
          {"frequencyEvents", {{"k", "frequency"}}},
          {"abcTags", "t"},
          {"activitySet", {{"k", "set"}}},
          {"promptEachInterval", false},
          {"dateOnly", true},
          {"latencyStimulus", "STIMULUS"},
          {"pauses", {{"k", "pauses"}}},
          {"sessionKind", "KIND"},
          {"teacher", "TEACHER"},
          {"refinementPending", {{"k", "refine"}}}};
}

// What get_session answers for it, apart from the database's two timestamps.
Json created_session() {
  // get_session uses the same keys as create_session's arguments, so the arguments themselves are
  // the start of the expected answer.
  Json expected = create_arguments();
  // No argument of create_session fills these 18 fields, so they must read null. With the 36
  // arguments and the two timestamps they make up the 56 fields of a session.
  for (const char* none : {"archivedAt", "hashtagEvents", "aiSummary", "functionAnalysis", "contextualizedAnalysis",
                           "sessionDigest", "sessionDigestKey", "writeUpDraft", "writeUpPlainText", "writeUpTemplateId",
                           "writeUpUpdatedAt", "writeUpStatus", "writeUpTitle", "aiValidationState", "aiSummaryModel",
                           "aiSummarySourceHash", "rasterViewMode", "durationViewMode"}) {
    expected[none] = nullptr;
  }
  return expected;
}

class CreateImportTest : public SessionWorld {
 protected:
  // get_session's answer without createdAt and updatedAt, as plain JSON.
  Json read_back(const std::string& id, bool is_demo = false) {
    // Writing the answer out and parsing it as plain Json drops the member order from the
    // comparison.
    Json answer = Json::parse(write_json(ok("get_session", {{"id", id}, {"isDemo", is_demo}})));
    // An unknown id answers null, and erasing a key from a null value would throw.
    if (answer.is_object()) {
      answer.erase("createdAt");
      answer.erase("updatedAt");
    }
    return answer;
  }
};

TEST_F(CreateImportTest, EveryCreateArgumentReachesItsOwnColumn) {
  // Stops the test if an argument is dropped from the list, since the comparison below would then
  // cover less without failing.
  ASSERT_EQ(create_arguments().size(), 36u);
  EXPECT_TRUE(ok("create_session", create_arguments()).is_null());
  EXPECT_EQ(read_back("new-1"), created_session());
  // Three flags hold two values: a second call swaps them so every pair differs once.
  Json second = create_arguments();
  second["id"] = "new-2";
  // In the order peerEnabled, promptEachInterval, dateOnly, the first call sends true, false, true
  // and this one true, true, false. A swap of the first and last shows only in the second call, a
  // swap of the first two only in the first.
  second["promptEachInterval"] = true;
  second["dateOnly"] = false;
  ok("create_session", second);
  Json expected = created_session();
  expected["id"] = "new-2";
  expected["promptEachInterval"] = true;
  expected["dateOnly"] = false;
  EXPECT_EQ(read_back("new-2"), expected);
  // Documents are stored compact with members in byte order; a string stays a JSON string.
  EXPECT_EQ(stored("new-1", "behaviors"), R"('[{"id":1,"name":"b"}]')");
  EXPECT_EQ(stored("new-1", "abc_tags"), R"('"t"')");
  EXPECT_EQ(stored("new-1", "observation_duration"), "55.5");
  // Both times come from a single stamp, so a new session has equal creation and update times.
  EXPECT_EQ(stored("new-1", "created_at"), stored("new-1", "updated_at"));
}

TEST_F(CreateImportTest, CreateDefaultsAndNeverTouchesAStoredSession) {
  // `behaviors` is absent and `data` is an explicit null, and both end up as an empty array. An
  // absent peerEnabled is stored as 0, while the other two flags stay NULL.
  const Json minimal = {{"id", "m"}, {"studentId", "stu-1"}, {"studentName", "A"}, {"date", "d"},
                        {"method", "ABC"}, {"data", nullptr}};
  ok("create_session", minimal);
  EXPECT_EQ(stored("m", "behaviors"), "'[]'");
  EXPECT_EQ(stored("m", "data"), "'[]'");
  EXPECT_EQ(stored("m", "peer_enabled"), "0");
  EXPECT_EQ(stored("m", "prompt_each_interval"), "NULL");
  EXPECT_EQ(stored("m", "date_only"), "NULL");
  EXPECT_EQ(stored("m", "log_entries"), "NULL");

  // Gives the row values that a create would not write, so an overwrite or a delete and reinsert
  // would be noticed.
  dbs_.exec(false, "UPDATE sessions SET archived_at = 'kept', created_at = 'first' WHERE id = 'm'");
  Json again = minimal;
  again["method"] = "FREQUENCY";
  again["phase"] = "changed";
  // A create with an id already in use answers success and writes nothing. Callers cannot tell
  // from the answer that their new method and phase were dropped.
  EXPECT_TRUE(ok("create_session", again).is_null());
  EXPECT_EQ(stored("m", "method"), "'ABC'");
  EXPECT_EQ(stored("m", "phase"), "NULL");
  EXPECT_EQ(stored("m", "archived_at"), "'kept'");
  EXPECT_EQ(stored("m", "created_at"), "'first'");
}

TEST_F(CreateImportTest, CreateRefusesBadArgumentsAndConstraintFailures) {
  Json fraction = create_arguments();
  // duration takes whole numbers only, while observationDuration accepts 55.5 in the list above.
  // The refusal is a plain string that names the argument.
  fraction["duration"] = 12.5;
  auto refused = call("create_session", fraction);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `duration` for command `create_session`: invalid type: floating point `12.5`, expected i64");
  Json flag = create_arguments();
  flag["dateOnly"] = 1;
  EXPECT_EQ(call("create_session", flag).value,
            "invalid args `dateOnly` for command `create_session`: invalid type: integer `1`, expected a boolean");
  Json unknown = create_arguments();
  // The arguments decode, and the database refuses the unknown student. Only a repeated id is
  // passed over in silence; other constraint failures are reported with their code.
  unknown["studentId"] = "nobody";
  auto constraint = call("create_session", unknown);
  EXPECT_FALSE(constraint.ok);
  EXPECT_EQ(constraint.value.at("code"), "ConstraintViolation");
  Json method = create_arguments();
  method["method"] = "GUESS";
  EXPECT_EQ(call("create_session", method).value.at("code"), "ConstraintViolation");
  // All four attempts used the id new-1, so one check covers them all.
  EXPECT_EQ(stored("new-1", "id"), "no row");
}

TEST_F(CreateImportTest, CreateWritesTheDemonstrationDatabaseWithIsDemo) {
  // With the main database marked unavailable, the create can succeed only if isDemo really leads
  // it to the other one.
  dbs_.state()->set_unavailability_reason("Restore in progress.");
  Json args = create_arguments();
  args["isDemo"] = true;
  ok("create_session", args);
  EXPECT_EQ(read_back("new-1", true), created_session());
  // The main database has to be available again before it can be asked whether the session reached
  // it.
  dbs_.state()->clear_unavailability_reason();
  EXPECT_TRUE(read_back("new-1", false).is_null());
}

// The positional form of a session object.
Json as_array(const Json& object) {
  // The order of kSessionFields is the positional order. `at` throws on an absent key, so the
  // object must hold every field, with null for those that have no value.
  Json array = Json::array();
  for (const SessionField& field : kSessionFields) array.push_back(object.at(std::string(field.key)));
  return array;
}

TEST_F(CreateImportTest, ImportStoresEveryFieldFromEitherForm) {
  const Json golden = Json::parse(kGoldenJson);
  EXPECT_TRUE(ok("import_session", {{"session", golden}}).is_null());
  // Compared as text, so member order and number form count too. The timestamps are part of it: an
  // import keeps the ones it is given and does not stamp its own.
  EXPECT_EQ(write_json(ok("get_session", {{"id", "sess-1"}})), kGoldenJson);

  Json other = golden;
  other["id"] = "sess-2";
  // The second import uses the array form and the demonstration database, under another id, so the
  // main database can be checked for it afterwards.
  ok("import_session", {{"session", as_array(other)}, {"isDemo", true}});
  EXPECT_EQ(Json::parse(write_json(ok("get_session", {{"id", "sess-2"}, {"isDemo", true}}))), other);
  EXPECT_EQ(stored("sess-2", "id"), "no row");  // main untouched
}

TEST_F(CreateImportTest, ImportReplacesEveryColumnButTheDigestVersion) {
  dbs_.exec(false, kPlantGolden);  // session_digest_version 'v9'
  // Most optional fields are left out, and an import clears what it does not name: the planted
  // write-up draft and archive time become NULL. A null `data` is stored as NULL here, where
  // create_session turns it into an empty array.
  Json replacement = {{"id", "sess-1"}, {"studentId", "stu-2"}, {"studentName", "Bo"}, {"date", "2020-01-01"},
                      {"method", "LATENCY"}, {"behaviors", Json::array()}, {"data", nullptr},
                      {"createdAt", "2020-01-01T00:00:00.000Z"}, {"updatedAt", "u2"}, {"peerEnabled", false}};
  ok("import_session", {{"session", replacement}});
  EXPECT_EQ(stored("sess-1", "student_id"), "'stu-2'");
  EXPECT_EQ(stored("sess-1", "created_at"), "'2020-01-01T00:00:00.000Z'");
  EXPECT_EQ(stored("sess-1", "data"), "NULL");
  EXPECT_EQ(stored("sess-1", "write_up_draft"), "NULL");
  EXPECT_EQ(stored("sess-1", "archived_at"), "NULL");
  // The digest version is no part of the imported session, so its survival shows that the stored
  // row was updated in place with this column left out.
  EXPECT_EQ(stored("sess-1", "session_digest_version"), "'v9'");

  // The decoder lets a null `behaviors` through and the table's constraint refuses it, so the
  // answer carries a code and not the argument message.
  replacement["behaviors"] = nullptr;
  EXPECT_EQ(call("import_session", {{"session", replacement}}).value.at("code"), "ConstraintViolation");
}

TEST_F(CreateImportTest, ImportRefusesWithTheDecodersMessage) {
  const Json golden = Json::parse(kGoldenJson);
  const std::string prefix = "invalid args `session` for command `import_session`: ";
  Json no_created = golden;
  no_created.erase("createdAt");
  Json short_array = as_array(golden);
  // The golden session has 56 fields, so dropping the last element leaves 55, and the extra null
  // below makes 57. Each length has its own message.
  short_array.erase(short_array.size() - 1);
  Json long_array = as_array(golden);
  long_array.push_back(nullptr);
  const std::vector<std::pair<Json, std::string>> cases = {
      {no_created, "missing field `createdAt`"},
      {short_array, "invalid length 55, expected struct Session with 56 elements"},
      {long_array, "invalid length 57, expected fewer elements in array"},
      {Json(5), "invalid type: integer `5`, expected struct Session"},
  };
  for (const auto& [session, message] : cases) {
    auto answer = call("import_session", {{"session", session}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, prefix + message);
  }
  EXPECT_EQ(call("import_session", Json::object()).value,
            prefix + "command import_session missing required key session");
  // None of the refused imports left a row, archived ones included.
  EXPECT_EQ(ok("list_sessions", {{"includeArchived", true}}), OrderedJson::array());
}

}  // namespace
}  // namespace palisor::sessions::testing

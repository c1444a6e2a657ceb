// Shared fixture of the session tests: the real schema on keyed main and demonstration databases,
// the session commands behind a dispatcher, a student to hang sessions on, and one planted
// session whose 56 fields all hold distinct values with its exact JSON text.
#pragma once

#include "core/json.hpp"
#include "db/state.hpp"
#include "db/statements.hpp"
#include "sessions/commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keyed_databases.hpp"

namespace palisor::sessions::testing {

// The planted session "sess-1" (archived), every column set, its JSON texts spaced and unordered.
inline const std::string kPlantGolden =
    "INSERT INTO sessions (id, student_id, student_name, date, method, behaviors, duration, interval_count, data, "
    "phase, context, session_notes, created_at, updated_at, archived_at, log_entries, abc_entries, "
    "narrative_entries, duration_entries, latency_entries, summary_data, activity_log, ai_summary, "
    "function_analysis, contextualized_analysis, session_digest, hashtag_events, peer_enabled, peer_every_n, "
    "write_up_draft, write_up_plain_text, write_up_template_id, write_up_updated_at, write_up_status, "
    "interval_sec, ai_validation_state, source, session_digest_key, peer_data, frequency_events, abc_tags, "
    "activity_set, session_code, observation_duration, write_up_title, prompt_each_interval, date_only, "
    "ai_summary_model, latency_stimulus, pauses, session_kind, teacher, ai_summary_source_hash, "
    "raster_view_mode, duration_view_mode, refinement_pending, session_digest_version) VALUES ("
    "'sess-1', 'stu-1', 'Ada', '2024-05-02', 'ABC', '[ {\"name\": \"hit\", \"id\": 1} ]', -5, 12, "
    "'{\"b\":2, \"a\":1}', 'baseline', 'math', 'notes \"quoted\"', '2024-05-02 10:00:00', '2024-05-02 11:00:00', "
    "'2024-06-01 00:00:00', ' [1, 2] ', '[{\"a\":\"b\"}]', '[\"n\"]', '[{\"s\":1}]', '[{\"l\":2}]', "
    "'{\"sum\":3}', '[{\"act\":\"x\"}]', 'AI', 'FA', 'CA', 'SD', '[{\"tag\":\"#a\"}]', 2, 4, 'WD', 'WP', 'WT', "
    "'WU', 'WS', 15, '{\"ok\":true}', 'phone', 'SDK', '{\"peer\":1}', '[{\"f\":1}]', '[\"t\"]', "
    "'{\"set\":[]}', 'CODE', 300, 'WTitle', 0, 7, '\"model-x\"', 'LS', '[{\"p\":1}]', 'live', 'Ms T', "
    "'HASH', 'RV', 'DV', '{\"r\":false}', 'v9');";

// The exact answer text of get_session for the planted session.
inline const std::string kGoldenJson =
    R"({"abcEntries":[{"a":"b"}],"abcTags":["t"],"activityLog":[{"act":"x"}],"activitySet":{"set":[]},)"
    R"("aiSummary":"AI","aiSummaryModel":"model-x","aiSummarySourceHash":"HASH","aiValidationState":{"ok":true},)"
    R"("archivedAt":"2024-06-01 00:00:00","behaviors":[{"id":1,"name":"hit"}],"context":"math",)"
    R"("contextualizedAnalysis":"CA","createdAt":"2024-05-02 10:00:00","data":{"a":1,"b":2},"date":"2024-05-02",)"
    R"("dateOnly":true,"duration":-5,"durationEntries":[{"s":1}],"durationViewMode":"DV",)"
    R"("frequencyEvents":[{"f":1}],"functionAnalysis":"FA","hashtagEvents":[{"tag":"#a"}],"id":"sess-1",)"
    R"("intervalCount":12,"intervalSec":15,"latencyEntries":[{"l":2}],"latencyStimulus":"LS","logEntries":[1,2],)"
    R"("method":"ABC","narrativeEntries":["n"],"observationDuration":300.0,"pauses":[{"p":1}],)"
    R"("peerData":{"peer":1},"peerEnabled":true,"peerEveryN":4,"phase":"baseline","promptEachInterval":false,)"
    R"("rasterViewMode":"RV","refinementPending":{"r":false},"sessionCode":"CODE","sessionDigest":"SD",)"
    R"("sessionDigestKey":"SDK","sessionKind":"live","sessionNotes":"notes \"quoted\"","source":"phone",)"
    R"("studentId":"stu-1","studentName":"Ada","summaryData":{"sum":3},"teacher":"Ms T",)"
    R"("updatedAt":"2024-05-02 11:00:00","writeUpDraft":"WD","writeUpPlainText":"WP","writeUpStatus":"WS",)"
    R"("writeUpTemplateId":"WT","writeUpTitle":"WTitle","writeUpUpdatedAt":"WU"})";

// A minimal session row of student stu-1 ("{id}" on "{date}"), not archived.
inline std::string plant_plain(const std::string& id, const std::string& date, const std::string& extra_columns = "",
                               const std::string& extra_values = "") {
  return "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at" + extra_columns +
         ") VALUES ('" + id + "', 'stu-1', 'Ada', '" + date + "', 'FREQUENCY', 'c', 'u'" + extra_values + ");";
}

inline constexpr const char* kPlantStudent =
    "INSERT INTO students (id, name, created_at, updated_at) VALUES ('stu-1', 'Ada', 'c', 'u'), "
    "('stu-2', 'Bo', 'c', 'u');";

class SessionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_.exec(false, kPlantStudent);
    dbs_.exec(true, kPlantStudent);
  }

  shell::CallAnswer call(const std::string& command, const Json& args) { return harness_.call(command, args); }

  // The answer value of a call that must succeed.
  OrderedJson ok(const std::string& command, const Json& args) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << write_json(answer.value);
    return answer.value;
  }

  // The SQL literal of a stored column of session `id` (quote(): 'text', 12, 1.5, NULL), or
  // "no row".
  std::string stored(const std::string& id, const std::string& column, bool is_demo = false) {
    auto connection = db::select_connection(*dbs_.state(), is_demo);
    if (!connection) return "no connection";
    auto value = db::query_text((*connection)->handle(),
                                "SELECT quote(" + column + ") FROM sessions WHERE id = ?1", {id});
    return value ? *value : "no row";
  }

  palisor::testing::KeyedDatabases dbs_{palisor::testing::KeyedDatabases::Schema::Latest};
  palisor::testing::CommandHarness harness_{session_commands(), dbs_.state()};
};

}  // namespace palisor::sessions::testing

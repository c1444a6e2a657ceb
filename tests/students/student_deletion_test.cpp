// delete_student through the dispatcher on both databases: a student with rows of every kind,
// settings and interview audio loses exactly what belongs to it and answers its counts, while a
// student whose id extends it and one differing only in letter case keep everything; a damaged
// audit-log row and an entry filed under another student's session do not block it; a failure
// inside the transaction leaves every row and every audio file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "student_world.hpp"
#include "temp_dir.hpp"

namespace palisor::students::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kCounts =
    R"({"sessions":2,"interventions":1,"portraits":1,"plannedObservations":1,"interviews":2,)"
    R"("studentDefinitions":1,"studentAbcTags":1,"indirectAbcSessions":1,"indirectAbcEntries":4,"studentFbaClaims":2})";
constexpr const char* kZero =
    R"({"sessions":0,"interventions":0,"portraits":0,"plannedObservations":0,"interviews":0,)"
    R"("studentDefinitions":0,"studentAbcTags":0,"indirectAbcSessions":0,"indirectAbcEntries":0,"studentFbaClaims":0})";

// The tables whose rows of the student go, by their student column.
const char* const kOwnedTables[] = {"sessions", "interventions", "portraits", "planned_observations", "interviews",
                                    "student_definitions", "student_abc_tags", "indirect_abc_sessions",
                                    "indirect_abc_entries", "student_fba_claims", "checked_out_observations",
                                    "figure_participants"};

class StudentDeletionTest : public StudentWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_home_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    stdfs::create_directories(audio_);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("XDG_DATA_HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // A student `id` with rows of every kind (suffixing the row ids with the student id), settings
  // of every kind and one interview audio file.
  void plant_student(const std::string& id, bool demo) {
    const std::string q = "'" + id + "'";
    auto row = [&](const std::string& stem) { return "'" + stem + "-" + id + "'"; };
    exec("INSERT INTO students (id, name) VALUES (" + q + ", 'N')", demo);
    plant_session("sa-" + id, id, "NULL", demo);
    plant_session("sb-" + id, id, "NULL", demo);
    exec("INSERT INTO interventions (id, student_id, phase) VALUES (" + row("iv") + ", " + q + ", 'baseline');"
         "INSERT INTO portraits (student_id, content) VALUES (" + q + ", '{}');"
         "INSERT INTO planned_observations (id, student_id, student_name, method) VALUES (" + row("po") + ", " + q +
         ", 'N', 'ABC');"
         "INSERT INTO interviews (id, student_id, created_at, status, audio_path) VALUES ('" + audio_id(id) + "', " + q +
         ", 'c', 'done', 'x.wav'), (" + row("silent") + ", " + q + ", 'c', 'new', NULL);"
         "INSERT INTO student_definitions (id, student_id, scope) VALUES (" + row("def") + ", " + q + ", 'all');"
         "INSERT INTO student_abc_tags (id, student_id) VALUES (" + row("tag") + ", " + q + ");"
         "INSERT INTO student_fba_claims (student_id, behavior_name, chosen_function) VALUES (" + q + ", 'hit', 'x'), (" +
         q + ", 'run', 'y');"
         "INSERT INTO checked_out_observations (token, student_id, label, manifest) VALUES (" + row("tok") + ", " + q +
         ", 'l', 'm');"
         "INSERT INTO figures (id, filing_student_id, content) VALUES (" + row("fig") + ", " + q + ", '{}');"
         "INSERT INTO figure_participants (figure_id, student_id) VALUES (" + row("fig") + ", " + q + ");"
         "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
         "entered_at) VALUES (" + row("x") + ", " + q + ", 'a', 'r', 'f', 'e', 't');",
         demo);
    for (const char* e : {"e1", "e2", "e3"}) plant_entry(std::string(e) + "-" + id, "x-" + id, id, demo);
    for (const char* prefix : {"library:overrides:", "library:custom:", "library:quickPhrases:", "abcTagSets:student:",
                               "indirectAbc:formTemplate:", "retagLog:student:", "fba:snapshot:fba-"}) {
      plant_setting(prefix + id + (std::string(prefix) == "fba:snapshot:fba-" ? "-1" : ""), "{}", demo);
    }
    plant_setting("fba:snapshot:fba-" + id + "-", "{}", demo);
    plant_setting("refine-audit-log:by-student-" + id, R"({"studentId":")" + id + R"(","sessionId":"zz"})", demo);
    plant_setting("refine-audit-log:by-session-" + id, R"({"sessionId":"sa-)" + id + R"("})", demo);
    std::ofstream(audio_ / ("interview_" + audio_id(id) + ".wav")) << "RIFF";
  }
  void plant_entry(const std::string& id, const std::string& session, const std::string& student, bool demo) {
    exec("INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, antecedent_categories, "
         "behavior, severity, consequence_categories, created_at, updated_at) VALUES ('" + id + "', '" + session +
         "', '" + student + "', 'd', 's', '[]', 'b', 'low', '[]', 'c', 'u')",
         demo);
  }
  void plant_setting(const std::string& key, const std::string& value, bool demo) {
    exec("INSERT INTO settings (key, value) VALUES ('" + key + "', '" + value + "')", demo);
  }
  // Every row that names the student in the tables it owns, and its settings, as one text.
  std::string footprint(const std::string& id, bool demo) {
    std::string out;
    for (const char* table : kOwnedTables) {
      out += std::string(table) + "=" +
             world_.query(demo, std::string("SELECT COUNT(*) FROM ") + table + " WHERE student_id = '" + id + "'") + " ";
    }
    out += "students=" + world_.query(demo, "SELECT COUNT(*) FROM students WHERE id = '" + id + "'");
    out += " figures=" + world_.query(demo, "SELECT COUNT(*) FROM figures WHERE filing_student_id = '" + id + "'");
    // Keys ending in ":id" or "-id" or holding "-id-", matched case-sensitively.
    out += " settings=" + world_.query(demo, "SELECT group_concat(key, ',') FROM (SELECT key FROM settings WHERE "
                                             "key GLOB '*:" + id + "' OR key GLOB '*-" + id + "' OR key GLOB '*-" +
                                             id + "-*' ORDER BY key)");
    return out;
  }
  // The id of the student's interview with audio: unique across students in any letter case, since
  // a surviving id in another case keeps a file.
  std::string audio_id(const std::string& id) {
    auto [at, added] = audio_ids_.try_emplace(id, "in-" + std::to_string(audio_ids_.size()));
    return at->second;
  }
  bool has_audio(const std::string& id) { return stdfs::exists(audio_ / ("interview_" + audio_id(id) + ".wav")); }

  palisor::testing::TempDir home_;
  stdfs::path audio_ = home_.path() / "com.palisor.app" / "palisor-data" / "interviews";
  std::optional<std::string> saved_home_;
  std::map<std::string, std::string> audio_ids_;
};

TEST_P(StudentDeletionTest, RemovesExactlyWhatBelongsToTheStudent) {
  const bool demo = GetParam();
  for (const char* id : {"ab", "abc", "AB"}) plant_student(id, demo);
  // Entries crossing students: one of ab under abc's session goes with ab; one of abc under ab's
  // session goes with ab's session.
  plant_entry("cross-ab", "x-abc", "ab", demo);
  // Audit-log rows that are not ab's, and a damaged one.
  plant_setting("refine-audit-log:other-student", R"({"studentId":"abc","sessionId":"sa-ab"})", demo);
  plant_setting("refine-audit-log:case", R"({"studentId":"AB"})", demo);
  plant_setting("refine-audit-log:damaged-ab", "{not json", demo);
  plant_setting("fba:snapshot:fba-ab", "{}", demo);  // the id with nothing after it is not ab's
  const std::string kept_abc = footprint("abc", demo);
  const std::string kept_upper = footprint("AB", demo);

  EXPECT_EQ(call("delete_student", {{"id", "ab"}}, demo), std::string("ok ") + kCounts);

  EXPECT_EQ(footprint("ab", demo),
            "sessions=0 interventions=0 portraits=0 planned_observations=0 interviews=0 student_definitions=0 "
            "student_abc_tags=0 indirect_abc_sessions=0 indirect_abc_entries=0 student_fba_claims=0 "
            "checked_out_observations=0 figure_participants=0 students=0 figures=1 "
            "settings=fba:snapshot:fba-ab,refine-audit-log:damaged-ab");
  EXPECT_EQ(footprint("abc", demo), kept_abc);
  EXPECT_EQ(footprint("AB", demo), kept_upper);
  EXPECT_EQ(world_.query(demo, "SELECT COUNT(*) FROM settings WHERE key IN ('refine-audit-log:other-student', "
                               "'refine-audit-log:case')"),
            "2");
  EXPECT_FALSE(has_audio("ab"));
  EXPECT_TRUE(has_audio("abc"));
  EXPECT_TRUE(has_audio("AB"));
  // The other database is untouched.
  EXPECT_EQ(world_.query(!demo, "SELECT COUNT(*) FROM students"), "2");

  EXPECT_EQ(call("delete_student", {{"id", "ab"}}, demo), std::string("ok ") + kZero);
}

TEST_P(StudentDeletionTest, FbaSnapshotKeysMatchTheIdExactly) {
  const bool demo = GetParam();
  for (const char* key : {"fba:snapshot:fba-a_b-1", "fba:snapshot:fba-axb-1", "fba:snapshot:fba-a%b-1",
                          "fba:snapshot:fba-A_B-1", "fba:snapshot:fba-a_b"}) {
    plant_setting(key, "{}", demo);
  }
  EXPECT_EQ(call("delete_student", {{"id", "a_b"}}, demo), std::string("ok ") + kZero);
  EXPECT_EQ(world_.query(demo, "SELECT group_concat(key, ',') FROM (SELECT key FROM settings WHERE key GLOB "
                               "'fba:*' ORDER BY key)"),
            "fba:snapshot:fba-A_B-1,fba:snapshot:fba-a%b-1,fba:snapshot:fba-a_b,fba:snapshot:fba-axb-1");
}

TEST_P(StudentDeletionTest, FailureInsideTheTransactionKeepsEverything) {
  const bool demo = GetParam();
  plant_student("ab", demo);
  const std::string before = footprint("ab", demo);
  // The DELETE of figure_participants comes after the claims, indirect ABC, interviews and
  // settings are gone inside the transaction.
  exec("CREATE TRIGGER injected BEFORE DELETE ON figure_participants BEGIN SELECT RAISE(ABORT, 'injected fault'); END",
       demo);
  EXPECT_EQ(call("delete_student", {{"id", "ab"}}, demo),
            R"(err {"code":"ConstraintViolation","message":"injected fault"})");
  EXPECT_EQ(footprint("ab", demo), before);
  EXPECT_TRUE(has_audio("ab"));
}

TEST_P(StudentDeletionTest, RefusalsBeforeTheTransaction) {
  const bool demo = GetParam();
  EXPECT_EQ(call("delete_student", shell::Json::object(), demo),
            "err \"invalid args `id` for command `delete_student`: command delete_student missing required key id\"");
  if (!demo) {
    world_.dbs().state()->set_unavailability_reason("restoring");
    EXPECT_EQ(call("delete_student", {{"id", "s1"}}), R"(err {"code":"Unavailable","message":"restoring"})");
  }
}

INSTANTIATE_TEST_SUITE_P(BothDatabases, StudentDeletionTest, ::testing::Bool());

}  // namespace
}  // namespace palisor::students::testing

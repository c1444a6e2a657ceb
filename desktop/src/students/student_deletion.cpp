#include "students/student_deletion.hpp"

#include "db/cached_statements.hpp"
#include "db/transaction.hpp"
#include "indirect_abc/student_removal.hpp"
#include "interviews/interview_audio_removal.hpp"
#include "interviews/interview_queries.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace palisor::students {
namespace {

using db::DbCommandError;

DbCommandError sqlite_failure(const db::SqlError& error) { return db::command_error_from_sqlite(error); }

// The failures of the indirect ABC and interview services are answered as Other with their text.
DbCommandError service_failure(const db::SqlError& error) {
  return DbCommandError{DbCommandError::Code::Other, error.message};
}

std::expected<std::int64_t, db::SqlError> count(db::Connection& connection, std::string_view sql,
                                                std::string_view id) {
  auto statement = db::prepare_cached_bound(connection, sql, {id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  return db::single_int64(*statement);
}

// The tables counted by their student_id column, with the member each count fills. The statement
// texts are fixed here; no table name comes from input.
struct CountedTable {
  std::string_view sql;
  std::int64_t StudentDeletionCounts::*member;
};
constexpr std::array<CountedTable, 8> kCountedTables{{
    {"SELECT COUNT(*) FROM sessions WHERE student_id = ?1", &StudentDeletionCounts::sessions},
    {"SELECT COUNT(*) FROM interventions WHERE student_id = ?1", &StudentDeletionCounts::interventions},
    {"SELECT COUNT(*) FROM portraits WHERE student_id = ?1", &StudentDeletionCounts::portraits},
    {"SELECT COUNT(*) FROM planned_observations WHERE student_id = ?1", &StudentDeletionCounts::planned_observations},
    {"SELECT COUNT(*) FROM interviews WHERE student_id = ?1", &StudentDeletionCounts::interviews},
    {"SELECT COUNT(*) FROM student_definitions WHERE student_id = ?1", &StudentDeletionCounts::student_definitions},
    {"SELECT COUNT(*) FROM student_abc_tags WHERE student_id = ?1", &StudentDeletionCounts::student_abc_tags},
    {"SELECT COUNT(*) FROM indirect_abc_sessions WHERE student_id = ?1",
     &StudentDeletionCounts::indirect_abc_sessions},
}};

// Every entry that goes: those of the student's sessions (whatever their own student_id) and the
// student's own entries filed under another student's session.
constexpr std::string_view kCountEntries =
    "SELECT COUNT(*) FROM indirect_abc_entries WHERE student_id = ?1\n"
    "         OR session_id IN (SELECT id FROM indirect_abc_sessions WHERE student_id = ?1)";

// Audit-log rows naming the student, or naming one of its sessions without naming a student. A
// value that is not valid JSON is never handed to the JSON functions (CASE evaluates lazily), so it
// neither fails the statement nor is removed.
constexpr std::string_view kDeleteAuditLog =
    "DELETE FROM settings WHERE key GLOB 'refine-audit-log:*'\n"
    "         AND CASE WHEN json_valid(value) THEN\n"
    "             json_extract(value, '$.studentId') = ?1\n"
    "              OR (json_extract(value, '$.studentId') IS NULL\n"
    "                  AND json_extract(value, '$.sessionId') IN\n"
    "                      (SELECT id FROM sessions WHERE student_id = ?1))\n"
    "             ELSE 0 END";

// FBA snapshot keys of exactly this student: the key's bytes begin with the prefix's bytes
// (case-sensitive, no pattern characters).
constexpr std::string_view kDeleteFbaSnapshots =
    "DELETE FROM settings WHERE substr(CAST(key AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)";

std::expected<StudentDeletionCounts, DbCommandError> delete_rows(db::Connection& connection, std::string_view id,
                                                                 std::vector<std::string>& audio_ids) {
  StudentDeletionCounts counts;
  auto claims = db::execute_cached(connection, "DELETE FROM student_fba_claims WHERE student_id = ?1", {id});
  if (!claims) return std::unexpected(sqlite_failure(claims.error()));
  counts.student_fba_claims = *claims;

  for (const CountedTable& table : kCountedTables) {
    auto n = count(connection, table.sql, id);
    if (!n) return std::unexpected(sqlite_failure(n.error()));
    counts.*(table.member) = *n;
  }
  auto entries = count(connection, kCountEntries, id);
  if (!entries) return std::unexpected(sqlite_failure(entries.error()));
  counts.indirect_abc_entries = *entries;

  if (auto removed = indirect_abc::delete_indirect_abc_for_student(connection, id); !removed) {
    return std::unexpected(service_failure(removed.error()));
  }
  // The student's own entries under other students' sessions would block the students row.
  if (auto removed = db::execute_cached(connection, "DELETE FROM indirect_abc_entries WHERE student_id = ?1", {id});
      !removed) {
    return std::unexpected(service_failure(removed.error()));
  }
  auto listed = interviews::list_student_interview_audio_ids(connection, id);
  if (!listed) return std::unexpected(service_failure(listed.error()));
  if (auto removed = interviews::delete_student_interview_rows(connection, id); !removed) {
    return std::unexpected(service_failure(removed.error()));
  }

  if (auto done = db::execute_cached(connection, kDeleteAuditLog, {id}); !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  const std::string key = std::string(id);
  const std::array<std::string, 6> keys{"library:overrides:" + key,   "library:custom:" + key,
                                        "library:quickPhrases:" + key, "abcTagSets:student:" + key,
                                        "indirectAbc:formTemplate:" + key, "retagLog:student:" + key};
  if (auto done = db::execute_cached(connection, "DELETE FROM settings WHERE key IN (?1, ?2, ?3, ?4, ?5, ?6)",
                                     {keys[0], keys[1], keys[2], keys[3], keys[4], keys[5]});
      !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  if (auto done = db::execute_cached(connection, kDeleteFbaSnapshots, {"fba:snapshot:fba-" + key + "-"}); !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  if (auto done = db::execute_cached(connection, "DELETE FROM figure_participants WHERE student_id = ?1", {id});
      !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  if (auto done = db::execute_cached(connection, "DELETE FROM students WHERE id = ?1", {id}); !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  audio_ids = std::move(*listed);
  return counts;
}

}  // namespace

OrderedJson StudentDeletionCounts::to_json() const {
  OrderedJson object = OrderedJson::object();
  object["sessions"] = sessions;
  object["interventions"] = interventions;
  object["portraits"] = portraits;
  object["plannedObservations"] = planned_observations;
  object["interviews"] = interviews;
  object["studentDefinitions"] = student_definitions;
  object["studentAbcTags"] = student_abc_tags;
  object["indirectAbcSessions"] = indirect_abc_sessions;
  object["indirectAbcEntries"] = indirect_abc_entries;
  object["studentFbaClaims"] = student_fba_claims;
  return object;
}

std::expected<StudentDeletionCounts, DbCommandError> delete_student(db::DbState& state, std::string_view id,
                                                                    bool is_demo, fs::FsOps& files,
                                                                    const fs::EnvLookup& env) {
  std::vector<std::string> audio_ids;
  StudentDeletionCounts counts;
  {
    auto connection = db::select_connection(state, is_demo);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = db::Transaction::begin(**connection, db::Transaction::Kind::Immediate);
    if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
    auto deleted = delete_rows(**connection, id, audio_ids);
    if (!deleted) return std::unexpected(std::move(deleted.error()));  // the guard rolls back
    if (auto committed = transaction->commit(); !committed) return std::unexpected(sqlite_failure(committed.error()));
    counts = *deleted;
  }  // the connection's lock goes here: the audio removal takes both locks itself
  interviews::delete_student_interviews(state, audio_ids, files, env);
  return counts;
}

}  // namespace palisor::students

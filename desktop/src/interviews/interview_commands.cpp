/*
 * Stores interviews as bound SQL values, lists a student's rows through the shared row mapper, and
 * deletes in two stages. Insert and replace bind the same array from column_values, so the array,
 * the column list and the numbered placeholders must agree. The two deletes choose their own
 * connection, note which rows have audio while those rows still exist, remove them, and let the
 * connection go before handing the ids to delete_student_interviews. A database failure returns
 * before that hand-over, and nothing from the audio removal enters the answer.
 */
#include "interviews/interview_commands.hpp"

#include "core/json.hpp"
#include "db/query_rows.hpp"
#include "db/row_writes.hpp"
#include "interviews/interview_audio_removal.hpp"
#include "interviews/interview_queries.hpp"

#include <array>
#include <optional>
#include <utility>

namespace palisor::interviews {
namespace {

using db::SqlValue;

// Only an absent text becomes NULL. An empty string is still a value, so an empty audio_path
// counts as set in the IS NOT NULL tests.
SqlValue text_or_null(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(nullptr);
}
// A JSON-valued field as compact text (object members in byte order of their keys), or NULL.
SqlValue json_or_null(const std::optional<Json>& value) {
  // Only an absent value becomes SQL NULL; a held JSON null is written as the text null.
  return value ? SqlValue(write_json(*value)) : SqlValue(nullptr);
}

// The fifteen values in INTERVIEW_COLUMNS order.
std::array<SqlValue, 15> column_values(const Interview& interview) {
  // Position decides the parameter: entry 0 is ?1 (id) and entry 14 is ?15 (analysis_state).
  // Several neighbours have the same type, so a swapped pair would compile and store values in the
  // wrong columns.
  return {SqlValue(interview.id),           SqlValue(interview.student_id),
          SqlValue(interview.created_at),   SqlValue(interview.status),
          text_or_null(interview.audio_path), text_or_null(interview.error),
          json_or_null(interview.segments), json_or_null(interview.speaker_roles),
          json_or_null(interview.evidence), json_or_null(interview.chunk_extractions),
          text_or_null(interview.prose_raw), json_or_null(interview.document),
          json_or_null(interview.direction), json_or_null(interview.review_overrides),
          json_or_null(interview.analysis_state)};
}

const std::string& insert_sql() {
  // Built on the first call and kept, so the returned reference stays valid. The column names come
  // from INTERVIEW_COLUMNS but the placeholders are written by hand; a new column needs a change
  // here, in kUpdateSql and in column_values.
  static const std::string sql = "INSERT INTO interviews (" + std::string(INTERVIEW_COLUMNS) +
                                 ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";
  return sql;
}

// Uses the numbering of the insert, so one array serves both statements. The id is ?1 and appears
// only in the WHERE clause, which means a replace can move an interview to another student but
// cannot change its id.
constexpr std::string_view kUpdateSql =
    "UPDATE interviews SET student_id=?2, created_at=?3, status=?4, audio_path=?5, error=?6,\n"
    "segments=?7, speaker_roles=?8, evidence=?9, chunk_extractions=?10, prose_raw=?11, document=?12,\n"
    "direction=?13, review_overrides=?14, analysis_state=?15\n"
    "WHERE id=?1";

const std::string& list_sql() {
  // created_at is read as text, so newest first follows the order of the text, not of a parsed
  // date.
  static const std::string sql = "SELECT " + std::string(INTERVIEW_COLUMNS) +
                                 " FROM interviews WHERE student_id = ?1 ORDER BY created_at DESC, id ASC";
  return sql;
}

}  // namespace

std::expected<void, db::SqlError> insert_interview(db::Connection& connection, const Interview& interview) {
  const auto values = column_values(interview);
  auto ran = db::execute_bound(connection, insert_sql(), values);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<void, db::SqlError> replace_interview(db::Connection& connection, const Interview& interview) {
  const auto values = column_values(interview);
  // The result is checked for failure alone, so an update that matches no row also answers
  // success.
  auto ran = db::execute_bound(connection, kUpdateSql, values);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<std::vector<Interview>, db::SqlError> list_interviews_for_student(db::Connection& connection,
                                                                                 std::string_view student_id) {
  return db::query_rows(connection, list_sql(), {student_id}, interview_row_to_json);
}

std::expected<void, std::string> delete_interview(db::DbState& state, const std::string& id, bool is_demo,
                                                  fs::FsOps& files, const fs::EnvLookup& env) {
  // Declared outside the block so that the ids outlive the connection.
  std::vector<std::string> audio_ids;
  {
    auto connection = db::select_connection(state, is_demo);
    if (!connection) return std::unexpected(std::move(connection.error().message));
    // Must run before the DELETE, after which the flag could no longer be read. It yields 1 for a
    // row with a path, 0 for one without, and an empty list for an unknown id.
    auto had_audio = db::query_rows(**connection, "SELECT audio_path IS NOT NULL FROM interviews WHERE id = ?1", {id},
                                    [](const db::Statement& row) { return row.int64(0); });
    if (!had_audio) return std::unexpected(std::move(had_audio.error().message));
    const std::array<SqlValue, 1> key{SqlValue(id)};
    auto removed = db::execute_bound(**connection, "DELETE FROM interviews WHERE id = ?1", key);
    if (!removed) return std::unexpected(std::move(removed.error().message));
    // An unknown id and a row without audio both leave audio_ids empty; either way the call still
    // succeeds.
    if (!had_audio->empty() && had_audio->front() != 0) audio_ids.push_back(id);
  }  // the connection's lock goes here: the audio removal takes both locks itself
  delete_student_interviews(state, audio_ids, files, env);
  return {};
}

std::expected<void, std::string> delete_interviews_for_student(db::DbState& state, const std::string& student_id,
                                                               bool is_demo, fs::FsOps& files,
                                                               const fs::EnvLookup& env) {
  std::vector<std::string> audio_ids;
  {
    auto connection = db::select_connection(state, is_demo);
    if (!connection) return std::unexpected(std::move(connection.error().message));
    // Listing comes first because the rows that carry the ids are gone after the next statement.
    auto listed = list_student_interview_audio_ids(**connection, student_id);
    if (!listed) return std::unexpected(std::move(listed.error().message));
    if (auto removed = delete_student_interview_rows(**connection, student_id); !removed) {
      return std::unexpected(std::move(removed.error().message));
    }
    // Reached only when both statements worked, so no id is handed on for a row whose deletion
    // failed.
    audio_ids = std::move(*listed);
  }
  delete_student_interviews(state, audio_ids, files, env);
  return {};
}

}  // namespace palisor::interviews

/*
 * Runs each interview query through the same steps: take a cached prepared statement, bind the id
 * where there is one, then step, collect or execute, returning at the first failure. Both audio
 * listings select only the id and share one row reader. They depend on rows that are still
 * present, so a caller that wants the audio ids of a student must list them before calling
 * delete_student_interview_rows.
 */
#include "interviews/interview_queries.hpp"

#include "db/query_rows.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::interviews {
namespace {

// Column 0 is the only column the two id listings select.
std::expected<std::string, db::SqlError> id_column(const db::Statement& row) { return row.stored_text(0); }

}  // namespace

std::expected<std::optional<Interview>, db::SqlError> find_interview(db::Connection& connection, std::string_view id) {
  // Formatted once, on the first call; the column order must stay the one interview_row_to_json
  // reads.
  static const std::string sql = fmt::format("SELECT {} FROM interviews WHERE id = ?1", INTERVIEW_COLUMNS);
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a success holding an empty optional, which keeps an unknown id apart from a database
  // error.
  if (!*row) return std::optional<Interview>{};
  // Reads the statement's current row, so it has to come after the step that found the row and
  // before any other.
  auto interview = interview_row_to_json(*statement);
  if (!interview) return std::unexpected(std::move(interview.error()));
  return std::optional<Interview>(std::move(*interview));
}

std::expected<std::vector<std::string>, db::SqlError> list_student_interview_audio_ids(db::Connection& connection,
                                                                                       std::string_view student_id) {
  auto statement =
      connection.prepare_cached("SELECT id FROM interviews WHERE student_id = ?1 AND audio_path IS NOT NULL");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, student_id); !bound) return std::unexpected(std::move(bound.error()));
  return db::collect_rows(*statement, id_column);
}

std::expected<std::int64_t, db::SqlError> delete_student_interview_rows(db::Connection& connection,
                                                                        std::string_view student_id) {
  auto statement = connection.prepare_cached("DELETE FROM interviews WHERE student_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, student_id); !bound) return std::unexpected(std::move(bound.error()));
  return statement->execute();
}

std::expected<std::vector<std::string>, db::SqlError> list_interview_audio_ids(db::Connection& connection) {
  auto statement = connection.prepare_cached("SELECT id FROM interviews WHERE audio_path IS NOT NULL");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return db::collect_rows(*statement, id_column);
}

}  // namespace palisor::interviews

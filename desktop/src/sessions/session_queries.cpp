/*
 * Answers the session reads by building a SELECT around the shared column list, running it on the
 * connection chosen by `is_demo` and turning rows into Session records, then JSON. Both list reads
 * go through one helper that writes text row by row and differ only in their WHERE clause and
 * optional parameter; the single read builds an object value instead. The first failure ends a
 * read, with SQLite errors converted to the command error type.
 */
#include "sessions/session_queries.hpp"

#include "db/query_rows.hpp"
#include "sessions/session_json.hpp"
#include "sessions/session_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace palisor::sessions {

namespace {

using db::DbCommandError;

// Runs the list statement (its parameter, if any, bound to ?1) and writes every row into the
// answer's text as it is read.
std::expected<WrittenJson, DbCommandError> list_rows(db::DbState& state, bool is_demo, const std::string& where,
                                              std::optional<std::string_view> student_id) {
  // Declared before the statement, so on return the statement is destroyed first, while the
  // connection is still held.
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement =
      (*connection)->prepare(fmt::format("SELECT {} FROM sessions {} ORDER BY date DESC", kSessionColumns, where));
  if (!statement) return std::unexpected(db::command_error_from_sqlite(statement.error()));
  // Only nullopt skips the bind, and `where` must then hold no ?1; an empty id is still bound and
  // filters.
  if (student_id) {
    if (auto bound = statement->bind_text(1, *student_id); !bound) {
      return std::unexpected(db::command_error_from_sqlite(bound.error()));
    }
  }
  auto list = db::write_rows(*statement, session_from_row, write_session_json);
  if (!list) return std::unexpected(db::command_error_from_sqlite(list.error()));
  return std::move(*list);
}

}  // namespace

std::string session_archive_filter(bool include_archived, bool archived_only) {
  if (archived_only) return "WHERE archived_at IS NOT NULL";
  if (include_archived) return "";
  return "WHERE archived_at IS NULL";
}

std::expected<OrderedJson, DbCommandError> get_session(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns));
  if (!statement) return std::unexpected(db::command_error_from_sqlite(statement.error()));
  auto session = query_session_row(*statement, id);
  if (!session) return std::unexpected(db::command_error_from_sqlite(session.error()));
  // The query succeeded but found no row, which is an answer and not an error.
  if (!*session) return OrderedJson(nullptr);
  return session_to_json(std::move(**session));
}

std::expected<WrittenJson, DbCommandError> query_sessions(db::DbState& state, bool include_archived, bool archived_only,
                                                   bool is_demo) {
  return list_rows(state, is_demo, session_archive_filter(include_archived, archived_only), std::nullopt);
}

std::expected<WrittenJson, DbCommandError> query_sessions_for_student(db::DbState& state, std::string_view student_id,
                                                               bool include_archived, bool archived_only,
                                                               bool is_demo) {
  const std::string archive = session_archive_filter(include_archived, archived_only);
  // The clause may hold only one WHERE: with an archive filter the student test joins it by AND,
  // otherwise it opens the clause itself.
  const std::string where =
      archive.empty() ? std::string("WHERE student_id = ?1") : fmt::format("{} AND student_id = ?1", archive);
  return list_rows(state, is_demo, where, student_id);
}

}  // namespace palisor::sessions

/*
 * Stores, changes, reads and deletes indirect ABC sessions in SQLite. Insert and update share one
 * array of bound values, whose positions match the parameter numbers in both statements. Both
 * reads select the same column list and map rows through indirect_abc_session_from_row, so that
 * list and the mapper must change together. The update is the one operation that opens a
 * transaction of its own, because it may have to change two tables. Database errors are handed to
 * the caller unchanged.
 */
#include "indirect_abc/session_store.hpp"

#include "db/json_values.hpp"
#include "db/query_rows.hpp"
#include "db/row_writes.hpp"
#include "db/transaction.hpp"
#include "indirect_abc/json_columns.hpp"
#include "indirect_abc/session_row.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

namespace palisor::indirect_abc {
namespace {

// The conflict clause covers a duplicate id only; a violation of another constraint, such as the
// foreign key, still fails the statement.
constexpr std::string_view kInsertSession =
    "INSERT INTO indirect_abc_sessions (id, student_id, case_id, author_name, author_role, source_form, "
    "source_document, date_range_start, date_range_end, entered_by, entered_at, summary_triggers, summary_stops, "
    "summary_get_avoid, behaviors, form_snapshot, round_status)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)\n"
    "         ON CONFLICT(id) DO NOTHING";

// The id is ?1 here too, although it stands in the WHERE clause, so the array made for the insert
// fits without reordering.
constexpr std::string_view kUpdateSession =
    "UPDATE indirect_abc_sessions SET student_id = ?2, case_id = ?3, author_name = ?4, author_role = ?5, "
    "source_form = ?6, source_document = ?7, date_range_start = ?8, date_range_end = ?9, entered_by = ?10, "
    "entered_at = ?11, summary_triggers = ?12, summary_stops = ?13, summary_get_avoid = ?14, behaviors = ?15, "
    "form_snapshot = ?16, round_status = ?17\n"
    "         WHERE id = ?1";

// The seventeen values bound to ?1 … ?17, in declared order; absent values as NULL.
std::array<db::SqlValue, 17> bound_values(const IndirectAbcSession& s) {
  using db::value_or_null;
  return {s.id,
          s.student_id,
          value_or_null(s.case_id),
          s.author_name,
          s.author_role,
          s.source_form,
          value_or_null(s.source_document),
          value_or_null(s.date_range_start),
          value_or_null(s.date_range_end),
          s.entered_by,
          s.entered_at,
          value_or_null(s.summary_triggers),
          value_or_null(s.summary_stops),
          value_or_null(s.summary_get_avoid),
          s.behaviors ? db::SqlValue(write_behavior_catalog(*s.behaviors)) : db::SqlValue(nullptr),
          db::json_text_or_null(s.form_snapshot),
          value_or_null(s.round_status)};
}

// The stored student of the session, exactly as stored; none when no session has that id.
std::expected<std::optional<std::string>, db::SqlError> stored_student(db::Connection& connection,
                                                                       std::string_view id) {
  auto statement = connection.prepare("SELECT student_id FROM indirect_abc_sessions WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a success with an empty optional, which keeps an unknown id apart from a database
  // failure.
  if (!*row) return std::nullopt;
  auto student = statement->stored_text(0);
  if (!student) return std::unexpected(std::move(student.error()));
  return std::move(*student);
}

}  // namespace

std::expected<void, db::SqlError> insert_indirect_abc_session(db::Connection& connection,
                                                              const IndirectAbcSession& session) {
  const auto values = bound_values(session);
  auto inserted = db::execute_bound(connection, kInsertSession, values);
  // Only a failure is passed on. An insert skipped for an existing id looks the same to the caller
  // as one that wrote a row.
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

std::expected<void, db::SqlError> update_indirect_abc_session(db::Connection& connection,
                                                              const IndirectAbcSession& session) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the stored student between the read below and the update. That read has to come first,
  // since the update overwrites the old value.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto old_student = stored_student(connection, session.id);
  if (!old_student) return std::unexpected(std::move(old_student.error()));
  const auto values = bound_values(session);
  if (auto updated = db::execute_bound(connection, kUpdateSession, values); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // The outer optional is empty when no session has this id, and then there is nothing to move.
  // With a stored student "s1" and a record naming "s2", the session's entries under "s1" become
  // "s2", while an entry of the same session under "s3" keeps its student.
  if (*old_student && **old_student != session.student_id) {
    const std::array<db::SqlValue, 3> move = {session.student_id, session.id, **old_student};
    auto moved = db::execute_bound(
        connection, "UPDATE indirect_abc_entries SET student_id = ?1 WHERE session_id = ?2 AND student_id = ?3", move);
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  return transaction->commit();
}

std::expected<std::optional<IndirectAbcSession>, db::SqlError> query_indirect_abc_session(db::Connection& connection,
                                                                                         std::string_view id) {
  auto sessions = db::query_rows(
      connection, fmt::format("SELECT {} FROM indirect_abc_sessions WHERE id = ?1", kIndirectAbcSessionColumns), {id},
      indirect_abc_session_from_row);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // The insert's ON CONFLICT(id) requires a unique id, so the result holds one session at most and
  // the front one is the whole answer.
  if (sessions->empty()) return std::nullopt;
  return std::move(sessions->front());
}

std::expected<std::vector<IndirectAbcSession>, db::SqlError> list_indirect_abc_sessions_for_student(
    db::Connection& connection, std::string_view student_id) {
  // The sort compares texts, not dates: "2024-03-10" comes ahead of "2024-03-09" as expected, but
  // "2024-3-9" would come ahead of both. Sessions with equal entered_at have no fixed order among
  // themselves.
  return db::query_rows(
      connection,
      fmt::format("SELECT {} FROM indirect_abc_sessions WHERE student_id = ?1 ORDER BY entered_at DESC",
                  kIndirectAbcSessionColumns),
      {student_id}, indirect_abc_session_from_row);
}

std::expected<void, db::SqlError> delete_indirect_abc_session(db::Connection& connection, std::string_view id) {
  // SQLite carries out the cascade to the entries only while foreign-key enforcement is on for
  // this connection.
  return db::execute(connection.handle(), "DELETE FROM indirect_abc_sessions WHERE id = ?1", {id});
}

}  // namespace palisor::indirect_abc

/*
 * Sets or clears the archive stamp of a student and its sessions. Both operations are a pair of
 * SQL texts given to run_in_transaction, which runs them in array order on one connection and
 * commits at the end. The order matters, as each session statement reads the stamp from the
 * students row.
 */
#include "students/student_archive.hpp"

#include "db/transaction.hpp"

#include <array>
#include <utility>

namespace palisor::students {
namespace {

using db::DbCommandError;

// Runs the statements in order in one transaction, each with `id` bound to ?1.
std::expected<void, DbCommandError> run_in_transaction(db::DbState& state, std::string_view id, bool is_demo,
                                                       const std::array<std::string_view, 2>& statements) {
  auto failure = [](const db::SqlError& error) { return std::unexpected(db::command_error_from_sqlite(error)); };
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Every early return below leaves before the commit, and the guard then rolls back, so a student
  // is not left archived without its sessions.
  auto transaction = db::Transaction::begin(**connection);
  if (!transaction) return failure(transaction.error());
  for (std::string_view sql : statements) {
    auto statement = (*connection)->prepare_cached(sql);
    if (!statement) return failure(statement.error());
    if (auto bound = statement->bind_text(1, id); !bound) return failure(bound.error());
    if (auto done = statement->execute(); !done) return failure(done.error());
  }
  if (auto committed = transaction->commit(); !committed) return failure(committed.error());
  return {};
}

}  // namespace

// The sessions copy the stored stamp instead of asking for the time again: two calls could give
// 10:00:00 and 10:00:01, and unarchiving would then miss the sessions.
std::expected<void, DbCommandError> archive_student(db::DbState& state, std::string_view id, bool is_demo) {
  return run_in_transaction(
      state, id, is_demo,
      {"UPDATE students SET archived_at = COALESCE(archived_at, datetime('now')) WHERE id = ?1",
       "UPDATE sessions SET archived_at = (SELECT archived_at FROM students WHERE id = ?1)\n"
       "         WHERE student_id = ?1 AND archived_at IS NULL"});
}

// A session archived by itself at 09:00:00 does not match a student stamped 10:00:00 and is left
// alone. For a student that is not archived the comparison is with NULL, which is never true, so
// no session changes.
std::expected<void, DbCommandError> unarchive_student(db::DbState& state, std::string_view id, bool is_demo) {
  // The sessions go first, while the student's stamp is still there to compare with.
  return run_in_transaction(
      state, id, is_demo,
      {"UPDATE sessions SET archived_at = NULL\n"
       "         WHERE student_id = ?1 AND archived_at = (SELECT archived_at FROM students WHERE id = ?1)",
       "UPDATE students SET archived_at = NULL WHERE id = ?1"});
}

}  // namespace palisor::students

/*
 * Builds and runs the SQL for checkouts in two styles. The two writes take the database state,
 * pick the connection by `is_demo` and flatten a failure to its message text. The three reads run
 * on a connection the caller has already picked and keep the whole SqlError. They all select
 * kCheckedOutColumns, so one row layout serves each of them.
 */
#include "checkouts/store.hpp"

#include "checkouts/checkout_status.hpp"
#include "db/query_rows.hpp"
#include "db/row_writes.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace palisor::checkouts {
std::expected<void, std::string> insert_checked_out_observation(db::DbState& state, const NewCheckout& values,
                                                                bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  // The array's order is the placeholders' order: token is ?1 and issued_packet_sha is ?5. An
  // absent sha still takes its place, as NULL.
  const std::array<db::SqlValue, 5> bound = {values.token, values.student_id, values.label,
                                             write_json(values.manifest), db::value_or_null(values.issued_packet_sha)};
  auto inserted = db::execute_bound(
      **connection,
      "INSERT INTO checked_out_observations (token, student_id, label, manifest, issued_packet_sha)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)",
      bound);
  if (!inserted) return std::unexpected(std::move(inserted.error().message));
  return {};
}

std::expected<std::vector<CheckedOutObservation>, db::SqlError> list_checked_out_for_student(
    db::Connection& connection, std::string_view student_id) {
  // Only the column list is formatted into the SQL; the student id is bound, so quotes in it
  // cannot change the statement.
  return db::query_rows(connection,
                        fmt::format("SELECT {} FROM checked_out_observations WHERE student_id = ?1\n"
                                    "         ORDER BY checked_out_at DESC",
                                    kCheckedOutColumns),
                        {student_id}, checked_out_from_row);
}

std::expected<std::vector<CheckedOutObservation>, db::SqlError> list_all_checked_out_observations(
    db::Connection& connection) {
  // Ordered by another column than the student's list: an old checkout whose status just changed
  // comes before a newer one left alone.
  return db::query_rows(
      connection, fmt::format("SELECT {} FROM checked_out_observations ORDER BY status_changed_at DESC", kCheckedOutColumns),
      {}, checked_out_from_row);
}

std::expected<std::optional<CheckedOutObservation>, db::SqlError> get_checked_out_observation(
    db::Connection& connection, std::string_view token) {
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM checked_out_observations WHERE token = ?1", kCheckedOutColumns));
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_checked_out_row(*statement, token);
}

std::expected<void, std::string> apply_checkout_status(db::DbState& state, std::string_view token,
                                                       std::string_view status,
                                                       const std::optional<std::string>& returned_manifest_sha,
                                                       const std::optional<std::string>& returned_session_id,
                                                       bool is_demo) {
  // Checked first, so a bad status gets this message even when the connection would be refused
  // too.
  if (!is_checkout_status(status)) return std::unexpected(fmt::format("invalid checkout status: {}", status));
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  auto changed = set_checkout_status(**connection, token, status, returned_manifest_sha, returned_session_id);
  // What a successful change answers is dropped; the caller learns only that it did not fail.
  if (!changed) return std::unexpected(std::move(changed.error().message));
  return {};
}

}  // namespace palisor::checkouts

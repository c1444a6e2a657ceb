/*
 * Reads and changes the status of checkouts in the checked_out_observations table, on whichever
 * connection the caller passes. There are two ways to change a status: set_checkout_status writes
 * the given status whatever the old one was, while revoke_open_checkout has its condition inside
 * the SQL and leaves returned rows alone. The two token lists share one reading loop and differ
 * only in their query.
 */
#include "checkouts/checkout_status.hpp"

#include "db/cached_statements.hpp"
#include "db/row_writes.hpp"
#include "db/statements.hpp"

#include <array>
#include <utility>

namespace palisor::checkouts {
// The comparison is exact, so "Returned" or an empty text is refused.
bool is_checkout_status(std::string_view status) {
  for (std::string_view known : kCheckoutStatuses) {
    if (status == known) return true;
  }
  return false;
}

std::expected<void, db::SqlError> set_checkout_status(db::Connection& connection, std::string_view token,
                                                      std::string_view status,
                                                      const std::optional<std::string>& returned_manifest_sha,
                                                      const std::optional<std::string>& returned_session_id) {
  // A null parameter keeps the stored digest or session id through COALESCE. With session id "s1",
  // returned_session_id becomes "s1" and reviewed_at becomes null; with none, both keep their
  // values, even when the status changes.
  auto statement = connection.prepare(
      "UPDATE checked_out_observations\n"
      "         SET status = ?2, status_changed_at = datetime('now'),\n"
      "             returned_manifest_sha = COALESCE(?3, returned_manifest_sha),\n"
      "             returned_session_id = COALESCE(?4, returned_session_id),\n"
      "             reviewed_at = CASE WHEN ?4 IS NOT NULL THEN NULL ELSE reviewed_at END\n"
      "         WHERE token = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::expected<void, db::SqlError> bound;
  // Each bind is assigned and tested in turn, and || stops at the first failure, so bound holds
  // exactly that error when the branch is taken.
  if (!(bound = statement->bind_text(1, token)) || !(bound = statement->bind_text(2, status)) ||
      !(bound = statement->bind(3, db::value_or_null(returned_manifest_sha))) ||
      !(bound = statement->bind(4, db::value_or_null(returned_session_id)))) {
    return std::unexpected(std::move(bound.error()));
  }
  auto changed = statement->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // A return into a session must land on a known checkout.
  if (*changed == 0 && status == "returned" && returned_session_id) {
    return std::unexpected(db::SqlError::interface("Query returned no rows"));
  }
  return {};
}

std::expected<std::optional<StatusAndLabel>, db::SqlError> lookup_checkout_status(db::Connection& connection,
                                                                                  std::string_view token) {
  auto statement = db::prepare_cached_bound(
      connection, "SELECT status, label FROM checked_out_observations WHERE token = ?1", {token});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown token is a success with no value, so callers must check both the expected and the
  // optional inside it.
  if (!*row) return std::nullopt;
  auto status = statement->text(0);
  if (!status) return std::unexpected(std::move(status.error()));
  auto label = statement->text(1);
  if (!label) return std::unexpected(std::move(label.error()));
  return StatusAndLabel{std::move(*status), std::move(*label)};
}

namespace {

// Collects column 0 of each row until the query runs out. An error midway drops the tokens
// gathered so far, so a caller never takes a partial list for a complete one.
std::expected<std::vector<std::string>, db::SqlError> token_column(db::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> tokens;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return tokens;
    auto token = statement->stored_text(0);
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.push_back(std::move(*token));
  }
}

}  // namespace

std::expected<std::vector<std::string>, db::SqlError> checked_out_only_tokens(db::Connection& connection) {
  return token_column(connection,
                      "SELECT token FROM checked_out_observations WHERE status = 'checked-out' ORDER BY token");
}

std::expected<std::vector<std::string>, db::SqlError> unrevoked_tokens(db::Connection& connection) {
  return token_column(connection, "SELECT token FROM checked_out_observations WHERE status != 'revoked' ORDER BY token");
}

std::expected<void, db::SqlError> revoke_open_checkout(db::Connection& connection, std::string_view token) {
  // The status test sits in the WHERE clause, so check and change are one statement. A row already
  // "returned" or "revoked" keeps its status_changed_at too, and the count of changed rows is not
  // reported.
  auto flipped = db::execute_cached(connection,
                                    "UPDATE checked_out_observations SET status = 'revoked', status_changed_at = "
                                    "datetime('now')\n     WHERE token = ?1 AND status IN ('checked-out', 'lost')",
                                    {token});
  if (!flipped) return std::unexpected(std::move(flipped.error()));
  return {};
}

}  // namespace palisor::checkouts

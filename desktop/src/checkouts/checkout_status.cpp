#include "checkouts/checkout_status.hpp"

#include "db/row_writes.hpp"
#include "db/statements.hpp"

#include <array>
#include <utility>

namespace palisor::checkouts {
bool is_checkout_status(std::string_view status) {
  constexpr std::array<std::string_view, 4> kStatuses = {"checked-out", "returned", "revoked", "lost"};
  for (std::string_view known : kStatuses) {
    if (status == known) return true;
  }
  return false;
}

std::expected<void, db::SqlError> set_checkout_status(db::Connection& connection, std::string_view token,
                                                      std::string_view status,
                                                      const std::optional<std::string>& returned_manifest_sha,
                                                      const std::optional<std::string>& returned_session_id) {
  auto statement = connection.prepare(
      "UPDATE checked_out_observations\n"
      "         SET status = ?2, status_changed_at = datetime('now'),\n"
      "             returned_manifest_sha = COALESCE(?3, returned_manifest_sha),\n"
      "             returned_session_id = COALESCE(?4, returned_session_id),\n"
      "             reviewed_at = CASE WHEN ?4 IS NOT NULL THEN NULL ELSE reviewed_at END\n"
      "         WHERE token = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::expected<void, db::SqlError> bound;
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

}  // namespace palisor::checkouts

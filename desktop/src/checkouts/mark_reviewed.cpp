/*
 * Runs one cached UPDATE and hands a prepare, bind or execute failure up as it came.
 */
#include "checkouts/mark_reviewed.hpp"

namespace palisor::checkouts {

std::expected<std::int64_t, db::SqlError> mark_checkouts_reviewed(db::Connection& connection,
                                                                  std::string_view session_id) {
  auto statement = connection.prepare_cached(
      "UPDATE checked_out_observations SET reviewed_at = datetime('now')\n"
      "         WHERE returned_session_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, session_id); !bound) return std::unexpected(std::move(bound.error()));
  // A session that no checkout was returned as is no failure: the count is then 0.
  return statement->execute();
}

}  // namespace palisor::checkouts

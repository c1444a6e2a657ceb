/*
 * Reads and writes a student's claims on the connection that is_demo selects. Both functions
 * prepare a cached statement, bind its parameters and run it, and the first step that fails ends
 * the call with its message as the error. The read gathers rows into a map, while the write either
 * upserts or deletes one row.
 */
#include "fba_claims/claims_store.hpp"

#include "db/statements.hpp"

#include <utility>

namespace palisor::fba_claims {

std::expected<Claims, std::string> select_student_fba_claims(db::DbState& state, std::string_view student_id,
                                                             bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  auto statement = (*connection)->prepare_cached(
      "SELECT behavior_name, chosen_function FROM student_fba_claims WHERE student_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind_text(1, student_id); !bound) return std::unexpected(std::move(bound.error().message));
  Claims claims;
  // Left only by returning: an error in a later row drops the claims already gathered, so no
  // partial map reaches the caller.
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) return claims;
    auto behavior = statement->text(0);
    if (!behavior) return std::unexpected(std::move(behavior.error().message));
    auto function = statement->text(1);
    if (!function) return std::unexpected(std::move(function.error().message));
    claims.insert_or_assign(std::move(*behavior), std::move(*function));
  }
}

std::expected<void, std::string> upsert_student_fba_claim(db::DbState& state, std::string_view student_id,
                                                          std::string_view behavior_name,
                                                          const std::optional<std::string>& chosen_function,
                                                          bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  // An optional holding "" takes the INSERT and stores the empty text; only an empty optional
  // deletes. ON CONFLICT needs a unique index or primary key on exactly these two columns, or
  // preparing fails.
  auto statement = (*connection)->prepare_cached(
      chosen_function ? "INSERT INTO student_fba_claims (student_id, behavior_name, chosen_function) VALUES (?1, ?2, ?3)\n"
                        "             ON CONFLICT(student_id, behavior_name) DO UPDATE SET chosen_function = "
                        "excluded.chosen_function"
                      : "DELETE FROM student_fba_claims WHERE student_id = ?1 AND behavior_name = ?2");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  std::expected<void, db::SqlError> bound = statement->bind_text(1, student_id);
  if (bound) bound = statement->bind_text(2, behavior_name);
  // ?3 exists only in the INSERT, so the DELETE must skip this bind; a failed earlier bind skips
  // it too and keeps its error.
  if (bound && chosen_function) bound = statement->bind_text(3, *chosen_function);
  if (!bound) return std::unexpected(std::move(bound.error().message));
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error().message));
  return {};
}

}  // namespace palisor::fba_claims

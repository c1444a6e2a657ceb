/*
 * Reads, writes and deletes one JSON document by student id. Saving turns the value into text and
 * loading parses that text again in portrait_from_row. Database failures and unparsable text both
 * come back as db::SqlError, so callers handle a single error type.
 */
#include "portraits/portrait_store.hpp"

#include "db/query_rows.hpp"
#include "db/row_writes.hpp"

#include <array>
#include <string>
#include <utility>

namespace palisor::portraits {

std::expected<Json, db::SqlError> portrait_from_row(const db::Statement& row) {
  auto text = row.text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto content = parse_json(*text);
  if (!content) return std::unexpected(db::SqlError::conversion(std::move(content.error())));
  return std::move(*content);
}

std::expected<Json, db::SqlError> get_portrait(db::Connection& connection, std::string_view student_id) {
  auto portraits = db::query_rows(connection, "SELECT content FROM portraits WHERE student_id = ?1", {student_id},
                                  portrait_from_row);
  if (!portraits) return std::unexpected(std::move(portraits.error()));
  // No row answers JSON null, the same as a stored null document, so a caller cannot tell the two
  // apart.
  if (portraits->empty()) return Json(nullptr);
  return std::move(portraits->front());
}

std::expected<void, db::SqlError> save_portrait(db::Connection& connection, std::string_view student_id,
                                                const Json& content) {
  // Element 0 binds ?1 and element 1 binds ?2. On a second save for the same student, the conflict
  // clause changes content in the existing row instead of failing on the duplicate id.
  const std::array<db::SqlValue, 2> row = {std::string(student_id), write_json(content)};
  auto saved = db::execute_bound(connection,
                                 "INSERT INTO portraits (student_id, content) VALUES (?1, ?2)\n"
                                 "         ON CONFLICT(student_id) DO UPDATE SET content = excluded.content",
                                 row);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

std::expected<void, db::SqlError> delete_portrait(db::Connection& connection, std::string_view student_id) {
  return db::execute(connection.handle(), "DELETE FROM portraits WHERE student_id = ?1", {student_id});
}

}  // namespace palisor::portraits

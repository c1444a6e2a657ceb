/*
 * Deletes all sessions of one student with a single cached statement, passing on a failure to
 * prepare, bind or run it.
 */
#include "indirect_abc/student_removal.hpp"

#include <utility>

namespace palisor::indirect_abc {

std::expected<std::int64_t, db::SqlError> delete_indirect_abc_for_student(db::Connection& connection,
                                                                          std::string_view student_id) {
  auto statement = connection.prepare_cached("DELETE FROM indirect_abc_sessions WHERE student_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, student_id); !bound) return std::unexpected(std::move(bound.error()));
  // The count is for the caller; zero means the student had no sessions and is a success.
  return statement->execute();
}

}  // namespace palisor::indirect_abc

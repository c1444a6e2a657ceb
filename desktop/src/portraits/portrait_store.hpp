// The portrait store: one JSON document per student in `portraits`, kept exactly as the web front
// end last saved it (its compact text, members in ascending key order) and never looked inside.
// The row goes with its student by the table's cascade. The caller holds the connection (its lock
// in DbState) for the call; each operation runs one statement.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <string_view>

namespace palisor::portraits {

// The document stored in column 0 of the current row, parsed back; a text that is not one JSON
// value fails with the JSON reader's message.
std::expected<Json, db::SqlError> portrait_from_row(const db::Statement& row);

// The student's portrait, or null when the student has none.
std::expected<Json, db::SqlError> get_portrait(db::Connection& connection, std::string_view student_id);

// Creates or replaces the student's portrait with `content`, any JSON value; a student id with no
// student row fails on the foreign key and stores nothing.
std::expected<void, db::SqlError> save_portrait(db::Connection& connection, std::string_view student_id,
                                                const Json& content);

// Deletes the student's portrait (none is no failure).
std::expected<void, db::SqlError> delete_portrait(db::Connection& connection, std::string_view student_id);

}  // namespace palisor::portraits

// The statements behind the definition and ABC tag-set commands: the rows of one student (the
// definitions optionally of one scope), the insert-or-replace of one row by its id, and the removal
// of every row of a student. One statement each, from the connection's statement cache, in
// autocommit mode. Failures are the plain texts the commands answer. Run on the dispatcher's
// thread; the connection's lock is held until the rows are mapped.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "student_definitions/student_definition.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::student_definitions {

// The student's definitions (of `scope` only, when given; the empty scope is a scope like any
// other), in the engine's order, on the database `is_demo` names.
std::expected<std::vector<StudentDefinition>, std::string> select_student_definitions(
    db::DbState& state, std::string_view student_id, const std::optional<std::string>& scope, bool is_demo);

// Inserts the definition, or moves the row with that id to this student and scope with this
// content. A student id that names no student fails with the foreign-key message.
std::expected<void, std::string> upsert_student_definition(db::DbState& state, std::string_view id,
                                                           std::string_view student_id, std::string_view scope,
                                                           const Json& content, bool is_demo);

// Removes every definition of the student, of every scope.
std::expected<void, db::SqlError> delete_student_definitions(db::Connection& connection, std::string_view student_id);

// The student's ABC tag sets in the engine's order; a column that holds no text fails the whole
// read.
std::expected<std::vector<StudentAbcTagSet>, db::SqlError> select_student_abc_tags(db::Connection& connection,
                                                                                 std::string_view student_id);

// Inserts the tag set, or moves the row with that id to this student with this content.
std::expected<void, std::string> upsert_student_abc_tags(db::DbState& state, std::string_view id,
                                                         std::string_view student_id, const Json& content,
                                                         bool is_demo);

// Removes every ABC tag set of the student.
std::expected<void, db::SqlError> delete_student_abc_tags(db::Connection& connection, std::string_view student_id);

}  // namespace palisor::student_definitions

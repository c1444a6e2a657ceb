// The reads of students: the list of one archive state ordered by name, and one student with its
// interventions. Each selects its connection by `is_demo`, holds it for all of its statements
// (taken from the connection's cache) and answers JSON or the DbCommandError of the failure.
// Called on the dispatcher's thread.
#pragma once

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string_view>

namespace palisor::students {

// The students as JSON objects (the list written as text row by row), ordered by name with ASCII letters folded: archived ones only
// when `archived_only`, else all when `include_archived`, else the active ones. One row that does
// not map fails the whole list.
std::expected<WrittenJson, db::DbCommandError> select_students(db::DbState& state, bool include_archived,
                                                               bool archived_only, bool is_demo);

// The student `id` as JSON with its interventions (by start date, undated first) under
// "interventions"; null when no student has that id.
std::expected<Json, db::DbCommandError> get_student(db::DbState& state, std::string_view id, bool is_demo);

}  // namespace palisor::students

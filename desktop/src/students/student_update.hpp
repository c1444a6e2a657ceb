// The partial update of one student: the members of an `updates` object that name fields of the
// fixed key table become one UPDATE of their columns (values bound as parameters), and a new name
// is carried into the student's sessions in the same transaction. Called on the dispatcher's
// thread; holds the connection that `is_demo` selects to its end.
#pragma once

#include "core/json.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string_view>

namespace palisor::students {

// Applies `updates` to the student `id` and stamps updated_at (an id with no row changes
// nothing). Members are visited in byte order of their keys; keys outside the table (id,
// createdAt, updatedAt among them) are passed over. Values are bound by their JSON kind: null as
// NULL, a signed 64-bit integer as an integer, a string as its text, anything else as its compact
// JSON text; the two write-ups always as their compact JSON text. Refused with "Other" and nothing
// written: `updates` that is not an object, an object without a recognised key, a groupOrder that
// is not an integer or null, and a name that is neither a string nor null.
std::expected<void, db::DbCommandError> update_student(db::DbState& state, std::string_view id, const Json& updates,
                                                       bool is_demo);

}  // namespace palisor::students

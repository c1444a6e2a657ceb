// The partial update of one session: the members of an `updates` object that name accepted
// fields (camelCase or snake_case) become one UPDATE of their columns, values bound as
// parameters. Selects its connection by `is_demo` and holds it to its end. Any thread.
#pragma once

#include "core/json.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string_view>

namespace palisor::sessions {

// Applies `updates` to the session `id` (an id that names no session changes nothing). Members
// are visited in byte order of their keys, so the snake_case spelling of a key given in both
// forms is the one stored. updated_at is set unless only the view-mode keys were given.
// Refused with "Other" and nothing written: `updates` that is not an object, and a value that
// would not read back from its column (a fraction, text, boolean or list for an integer column,
// text or a list for the real column, a non-boolean for a flag).
std::expected<void, db::DbCommandError> update_session(db::DbState& state, std::string_view id, const Json& updates,
                                                       bool is_demo);

}  // namespace palisor::sessions

// The writes of the room commands: a new room stamped with its id and times, the shallow merge of
// a partial update, and deletion. Each takes the connection `is_demo` names, checks its JSON after
// that (so a refused connection is reported first), writes at most once as its last step and
// answers a plain message text on failure. Run on the dispatcher's thread.
#pragma once

#include "core/json.hpp"
#include "db/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::rooms {

// Stores a copy of `data` with `id`, `createdAt` and `updatedAt` set (replacing any it carries; both
// times the engine's timestamp, also in both time columns) and answers that copy. Not an object:
// "data must be a JSON object". An existing id fails with the engine's unique-constraint message.
std::expected<Json, std::string> create_room(db::DbState& state, std::string_view id, const Json& data, bool is_demo);

// Sets every member of `updates` in a copy of the stored object (shallow: values replace whole,
// null stays as a null member, nothing is removed), then puts back the row's own `id` and
// `createdAt`, whatever `updates` said, and a new `updatedAt`, and stores it. Not an object:
// "updates must be a JSON object"; a stored value that is not an object: "stored room data is not
// a JSON object"; an id with no room writes nothing and is no failure.
std::expected<void, std::string> update_room(db::DbState& state, std::string_view id, const Json& updates,
                                             bool is_demo);

// Deletes the row (no row is no failure), whatever its data holds.
std::expected<void, std::string> delete_room(db::DbState& state, std::string_view id, bool is_demo);

}  // namespace palisor::rooms

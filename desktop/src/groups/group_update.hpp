// The partial update of one group from the members of an `updates` object, through a fixed key
// table: a new name and a new sort order. Failures are plain message texts. Run on the
// dispatcher's thread.
#pragma once

#include "core/json.hpp"
#include "db/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::groups {

// Sets the columns that the members of `updates` name ("name"; "order", "sortOrder" and
// "sort_order" for sort_order, the last in byte order winning) and updated_at, for the group `id`
// on the database `is_demo` names.
// - "name": a string binds its text, a 64-bit integer the integer, null NULL (refused by the
//   NOT NULL constraint); any other value is skipped.
// - the order keys: a 64-bit integer or null only; any other value refuses the whole update with
//   a sentence naming the key, and nothing is written, so every stored order stays readable.
// Not an object: "updates must be a JSON object" (before the connection is taken). No accepted
// member: nothing runs and updated_at keeps its value. An id with no group changes nothing.
std::expected<void, std::string> update_group(db::DbState& state, std::string_view id, const Json& updates,
                                              bool is_demo);

}  // namespace palisor::groups

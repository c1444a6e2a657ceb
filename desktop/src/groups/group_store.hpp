// The statements on the `groups` table behind the group commands: insertion with the default
// order at the end, one group and the ordered list, deletion. Failures are the plain message texts
// the group commands answer (the refused connection, the engine's message, or the command's own
// sentence). Run on the dispatcher's thread; each holds its connection's lock for its whole work.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "groups/group.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::groups {

// Inserts the group on the database `is_demo` names. Without `order` it goes after the highest
// stored sort order (0 in a table without one); when that order is already the largest 64-bit
// integer the call fails with a sentence of its own and writes nothing.
std::expected<void, std::string> create_group(db::DbState& state, std::string_view id, std::string_view name,
                                              std::optional<std::int64_t> order, bool is_demo);

// The group with that id, or none.
std::expected<std::optional<Group>, db::SqlError> get_group(db::Connection& connection, std::string_view id);

// Every group by ascending sort order (a cleared order first; ties in the engine's order). The
// first row that does not read fails the whole list.
std::expected<std::vector<Group>, db::SqlError> list_groups(db::Connection& connection);

// Deletes the group (no row is no failure); its students keep their rows with group_id cleared.
std::expected<void, db::SqlError> delete_group(db::Connection& connection, std::string_view id);

}  // namespace palisor::groups

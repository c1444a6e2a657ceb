// Group: one student group as the group commands answer it, read from a `groups` row. Plain
// values, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace palisor::groups {

struct Group {
  std::string id;
  std::string name;
  std::optional<std::int64_t> order;  // sort_order; none for a row whose order was cleared to NULL
  std::string created_at;
  std::string updated_at;
};

// The columns of a group row, in the order group_from_row reads them.
inline constexpr const char* kGroupColumns = "id, name, sort_order, created_at, updated_at";

// Reads a row of kGroupColumns: texts, and sort_order as a 64-bit integer or NULL; any other
// stored value fails with the column-type message.
std::expected<Group, db::SqlError> group_from_row(const db::Statement& row);

// The answer object with all five keys (createdAt, id, name, order, updatedAt), `order` null
// when the row has none.
Json group_to_json(const Group& group);

}  // namespace palisor::groups

#include "groups/group_update.hpp"

#include "core/value_read.hpp"
#include "db/row_writes.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace palisor::groups {
namespace {

struct UpdatableField {
  std::string_view key;
  db::ConstantColumn column;
  bool order;  // an order key: an integer or null only
};

// The members an update may set, by their exact key; every other key is ignored.
constexpr std::array<UpdatableField, 4> kUpdatableFields = {{
    {"name", "name", false},
    {"order", "sort_order", true},
    {"sortOrder", "sort_order", true},
    {"sort_order", "sort_order", true},
}};

}  // namespace

std::expected<void, std::string> update_group(db::DbState& state, std::string_view id, const Json& updates,
                                              bool is_demo) {
  if (!updates.is_object()) return std::unexpected(std::string("updates must be a JSON object"));
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));

  std::vector<db::ColumnAssignment> assignments;
  // The members come in ascending byte order of their keys, so among the order keys the one that
  // sorts last is assigned last and wins.
  for (const auto& [key, value] : updates.items()) {
    for (const UpdatableField& field : kUpdatableFields) {
      if (field.key != key) continue;
      auto integer = value_read::i64(value);
      if (value.is_null()) {
        assignments.emplace_back(field.column, nullptr);
      } else if (integer) {
        assignments.emplace_back(field.column, *integer);
      } else if (field.order) {
        return std::unexpected(fmt::format(
            "Cannot update the group: {} must be a whole number or null, got {}. Nothing was changed.", field.key,
            value_read::describe(value)));
      } else if (value.is_string()) {
        assignments.emplace_back(field.column, value.get<std::string>());
      }
    }
  }
  auto updated = db::update_row_columns(**connection, db::Table::Groups, assignments, id);
  if (!updated) return std::unexpected(std::move(updated.error().message));
  return {};
}

}  // namespace palisor::groups

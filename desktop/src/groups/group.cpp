/*
 * Converts a `groups` row into a Group and a Group into its JSON answer.
 */
#include "groups/group.hpp"

#include "db/query_rows.hpp"

namespace palisor::groups {

std::expected<Group, db::SqlError> group_from_row(const db::Statement& row) {
  Group group;
  // The reads follow kGroupColumns position by position; change both together.
  auto read = db::RowReader(row)
                  .text(group.id)
                  .text(group.name)
                  .optional_int64(group.order)
                  .text(group.created_at)
                  .text(group.updated_at)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  return group;
}

Json group_to_json(const Group& group) {
  Json object = Json::object();
  object["id"] = group.id;
  object["name"] = group.name;
  // A missing order is written as null, so the key is present either way.
  object["order"] = group.order ? Json(*group.order) : Json(nullptr);
  object["createdAt"] = group.created_at;
  object["updatedAt"] = group.updated_at;
  return object;
}

}  // namespace palisor::groups

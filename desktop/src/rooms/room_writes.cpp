/*
 * Creates, merges and deletes rooms on the connection that is_demo selects. The JSON text in
 * `data` repeats the id and times that the row also holds in columns, so create_room and
 * update_room write both from the same values. Changes are made to a copy in memory and reach the
 * table in one closing statement, so a failure before it leaves the row as it was.
 */
#include "rooms/room_writes.hpp"

#include "db/cached_statements.hpp"
#include "rooms/room_rows.hpp"

#include <utility>

namespace palisor::rooms {
std::expected<Json, std::string> create_room(db::DbState& state, std::string_view id, const Json& data, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  if (!data.is_object()) return std::unexpected(std::string("data must be a JSON object"));
  auto now = iso_now(**connection);
  if (!now) return std::unexpected(std::move(now.error()));

  Json room = data;
  room["id"] = id;
  // One timestamp serves both members and, through the repeated ?3 below, both columns, so a new
  // room has equal creation and update times.
  room["createdAt"] = *now;
  room["updatedAt"] = *now;
  if (auto inserted = db::execute_cached(**connection,
                                        "INSERT INTO rooms (id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                                        {id, write_json(room), *now});
      !inserted) {
    return std::unexpected(std::move(inserted.error().message));
  }
  return room;
}

std::expected<void, std::string> update_room(db::DbState& state, std::string_view id, const Json& updates,
                                             bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  if (!updates.is_object()) return std::unexpected(std::string("updates must be a JSON object"));
  auto stored = load_room(**connection, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  Json& room = (*stored)->value;
  if (!room.is_object()) return std::unexpected(std::string("stored room data is not a JSON object"));

  // The update never changes the room's own `id` and `createdAt`: the stored object keeps its
  // values (a room the migrations moved in may hold a numeric creation time), and only an object
  // without them takes the row's.
  Json own_id = room.contains("id") ? room["id"] : Json(id);
  // Both values are copied before the merge, because the loop below may overwrite them.
  Json own_created = room.contains("createdAt") ? room["createdAt"] : Json((*stored)->created_at);
  // With {"id":"a","tags":[1,2]} stored, the update {"id":"b","tags":[3]} gives tags [3], not
  // [1,2,3], and the id "b" lasts until the next line restores "a".
  for (const auto& [key, value] : updates.items()) room[key] = value;
  room["id"] = std::move(own_id);
  room["createdAt"] = std::move(own_created);
  auto now = iso_now(**connection);
  if (!now) return std::unexpected(std::move(now.error()));
  // Set after the merge, so an `updatedAt` sent in the updates does not survive.
  room["updatedAt"] = *now;
  // The created_at column is left alone; the updated_at column moves with the member because
  // list_rooms sorts by the column.
  auto updated = db::execute_cached(**connection, "UPDATE rooms SET data = ?2, updated_at = ?3 WHERE id = ?1",
                                    {id, write_json(room), *now});
  if (!updated) return std::unexpected(std::move(updated.error().message));
  return {};
}

std::expected<void, std::string> delete_room(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  auto deleted = db::execute_cached(**connection, "DELETE FROM rooms WHERE id = ?1", {id});
  if (!deleted) return std::unexpected(std::move(deleted.error().message));
  return {};
}

}  // namespace palisor::rooms

#include "rooms/room_writes.hpp"

#include "db/statements.hpp"
#include "rooms/room_rows.hpp"

#include <initializer_list>
#include <utility>

namespace palisor::rooms {
namespace {

// Runs `sql` from the connection's statement cache with `texts` bound to ?1, ?2, … in order.
std::expected<void, std::string> run(db::Connection& connection, std::string_view sql,
                                     std::initializer_list<std::string_view> texts) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error().message));
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error().message));
  }
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error().message));
  return {};
}

}  // namespace

std::expected<Json, std::string> create_room(db::DbState& state, std::string_view id, const Json& data, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  if (!data.is_object()) return std::unexpected(std::string("data must be a JSON object"));
  auto now = iso_now(**connection);
  if (!now) return std::unexpected(std::move(now.error()));

  Json room = data;
  room["id"] = id;
  room["createdAt"] = *now;
  room["updatedAt"] = *now;
  if (auto inserted = run(**connection, "INSERT INTO rooms (id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                          {id, write_json(room), *now});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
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
  Json own_created = room.contains("createdAt") ? room["createdAt"] : Json((*stored)->created_at);
  for (const auto& [key, value] : updates.items()) room[key] = value;
  room["id"] = std::move(own_id);
  room["createdAt"] = std::move(own_created);
  auto now = iso_now(**connection);
  if (!now) return std::unexpected(std::move(now.error()));
  room["updatedAt"] = *now;
  return run(**connection, "UPDATE rooms SET data = ?2, updated_at = ?3 WHERE id = ?1", {id, write_json(room), *now});
}

std::expected<void, std::string> delete_room(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  return run(**connection, "DELETE FROM rooms WHERE id = ?1", {id});
}

}  // namespace palisor::rooms

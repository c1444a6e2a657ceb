/*
 * Reads rooms through cached prepared statements and turns database and parser failures into
 * message texts. load_room and list_rooms both parse column 0 through room_value, so their queries
 * must keep `data` as the first selected column. iso_now lets the database engine format the time
 * that the room writes store.
 */
#include "rooms/room_rows.hpp"

#include "db/statements.hpp"

#include <utility>

namespace palisor::rooms {
namespace {

// The room value of column 0 of the current row.
std::expected<Json, std::string> room_value(const db::Statement& row) {
  auto text = row.text(0);
  if (!text) return std::unexpected(std::move(text.error().message));
  return parse_json(*text);
}

}  // namespace

std::expected<std::optional<StoredRoom>, std::string> load_room(db::Connection& connection, std::string_view id) {
  auto statement = connection.prepare_cached("SELECT data, created_at FROM rooms WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error().message));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error().message));
  // A first step without a row means the id is unknown, which is an empty optional and not an
  // error.
  if (!*row) return std::optional<StoredRoom>{};
  auto value = room_value(*statement);
  if (!value) return std::unexpected(std::move(value.error()));
  auto created_at = statement->text(1);
  if (!created_at) return std::unexpected(std::move(created_at.error().message));
  return std::optional<StoredRoom>(StoredRoom{std::move(*value), std::move(*created_at)});
}

std::expected<std::vector<Json>, std::string> list_rooms(db::Connection& connection) {
  // The order is a text comparison. It matches time order for iso_now's fixed-width UTC texts:
  // 09:05:07.120Z sorts below 09:05:07.300Z. Rows with equal times have no defined order.
  auto statement = connection.prepare_cached("SELECT data FROM rooms ORDER BY updated_at DESC");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  std::vector<Json> rooms;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    // The end of the rows is the one successful way out, so a partly read list is never returned.
    if (!*row) return rooms;
    auto value = room_value(*statement);
    if (!value) return std::unexpected(std::move(value.error()));
    rooms.push_back(std::move(*value));
  }
}

std::expected<std::string, std::string> iso_now(db::Connection& connection) {
  auto statement = connection.prepare_cached("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  auto now = db::single_text(*statement);
  if (!now) return std::unexpected(std::move(now.error().message));
  return std::move(*now);
}

}  // namespace palisor::rooms

// Reading the `rooms` table: one stored room with its creation time, every room newest first, and
// the engine's current timestamp text. A room's `data` is handed back as the JSON value it holds,
// of any kind, also for rows the schema migrations moved in. Failures are plain message texts
// (the JSON parser's or the engine's). The caller holds the connection's lock.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::rooms {

struct StoredRoom {
  Json value;              // the parsed `data` text
  std::string created_at;  // the row's created_at column
};

// The room with that id, or none when no row has it; a `data` text that is not one JSON value
// fails with the parser's message.
std::expected<std::optional<StoredRoom>, std::string> load_room(db::Connection& connection, std::string_view id);

// The values of every room by descending updated_at text; the first row that does not read or
// parse fails the whole list.
std::expected<std::vector<Json>, std::string> list_rooms(db::Connection& connection);

// The engine's current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::expected<std::string, std::string> iso_now(db::Connection& connection);

}  // namespace palisor::rooms

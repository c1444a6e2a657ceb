/*
 * Builds the command entries that connect the front end's room calls to the room functions. An
 * entry pairs a name and a lambda with argument descriptors listed in the order of the lambda's
 * parameters, so the two lists must change together. The writes receive the database state and
 * pick their connection themselves, while the two reads run on a connection that text_outcome_on
 * hands them.
 */
#include "rooms/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "rooms/room_rows.hpp"
#include "rooms/room_writes.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::rooms {

using command::Answer;
using command::Boolean;
using command::JsonValue;
using command::Mode;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> room_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "create_room", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json data, bool is_demo) {
        return db::text_outcome(create_room(*db, id, data, is_demo));
      },
      State<DbState>{}, Text{"id"}, JsonValue{"data"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_room", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) -> std::expected<Json, std::string> {
          auto room = load_room(connection, id);
          if (!room) return std::unexpected(std::move(room.error()));
          // An id with no row is a success that answers JSON null, so the caller can tell a
          // missing room from a failed read.
          return *room ? std::move((*room)->value) : Json(nullptr);
        });
      },
      State<DbState>{}, Text{"id"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_rooms", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [](Connection& connection) -> std::expected<Json, std::string> {
          auto rooms = list_rooms(connection);
          if (!rooms) return std::unexpected(std::move(rooms.error()));
          // A table without rows arrives as an empty vector, which is a success and not a failure.
          return Json(std::move(*rooms));
        });
      },
      State<DbState>{}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_room", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) {
        // The merged room is not answered, and an unknown id succeeds too, so a caller that needs
        // either fact has to ask get_room.
        return db::text_outcome(update_room(*db, id, updates, is_demo));
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_room", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome(delete_room(*db, id, is_demo));
      },
      State<DbState>{}, Text{"id"}, Boolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::rooms

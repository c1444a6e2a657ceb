// The room commands of the web front end: create_room, get_room, list_rooms, update_room and
// delete_room. Each runs at once on the dispatcher's thread, requires `isDemo`, and answers every
// failure with a plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::rooms {

// The five commands, for the program's command table.
std::vector<command::CommandSpec> room_commands();

}  // namespace palisor::rooms

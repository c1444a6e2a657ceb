// The group commands of the web front end: create_group, get_group, list_groups, update_group and
// delete_group. Each runs at once on the dispatcher's thread, requires `isDemo`, and answers every
// failure with a plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::groups {

// The five commands, for the program's command table.
std::vector<command::CommandSpec> group_commands();

}  // namespace palisor::groups

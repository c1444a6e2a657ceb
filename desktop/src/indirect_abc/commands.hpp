// The indirect ABC commands of the web front end (sessions and their entries), for the program's
// command table.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::indirect_abc {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> indirect_abc_commands();

}  // namespace palisor::indirect_abc

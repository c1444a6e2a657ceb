// The restore commands of this module for the web front end: cancel_restore, which drops a
// previewed restore by its token. Runs at once on the dispatcher's thread.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::restore {

// cancel_restore for the program's command table.
std::vector<command::CommandSpec> restore_commands();

}  // namespace palisor::restore

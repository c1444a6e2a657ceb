// The start-up module's commands: startup_failure, with which the recovery page reads the failure
// that stopped the launch. It runs at once on the dispatcher's thread and answers failures as text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::startup {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> startup_commands();

}  // namespace palisor::startup

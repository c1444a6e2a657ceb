// The planned-observation commands of the web front end: create, import, update and delete one
// plan, and the two lists (one student's plans, every plan not completed). Each runs at once on
// the dispatcher's thread on the database `isDemo` names and holds that connection's lock for its
// whole run. The import fails with a DbCommandError object, the others with a plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::planned_observations {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> planned_observation_commands();

}  // namespace palisor::planned_observations

// The intervention commands of the web front end: create_intervention, update_intervention,
// delete_intervention and list_interventions_for_student. Each runs at once on the dispatcher's
// thread on the database `isDemo` names, holds that connection's lock for its whole run, answers
// null (the list: an array of Intervention records) and fails with one plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::interventions {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> intervention_commands();

}  // namespace palisor::interventions

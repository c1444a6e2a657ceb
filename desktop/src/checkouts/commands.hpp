// The checkout commands of the web front end: create_checked_out_observation,
// list_checked_out_for_student, update_checked_out_status, get_checked_out_observation,
// mark_checkout_reviewed_by_session and list_all_checked_out_observations. Each runs at once on
// the dispatcher's thread on the database `isDemo` names, holds that connection's lock for its
// whole run and fails with one plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::checkouts {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> checkout_commands();

}  // namespace palisor::checkouts

// The portrait commands of the web front end: get_portrait, save_portrait and delete_portrait.
// Each runs at once on the dispatcher's thread on the database `isDemo` names, holds that
// connection's lock for its whole run, answers the document or null and fails with one plain
// message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::portraits {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> portrait_commands();

}  // namespace palisor::portraits

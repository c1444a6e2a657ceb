// The settings commands of the web front end: get_setting, set_setting, delete_setting and
// list_settings. Each runs at once on the dispatcher's thread, chooses its database by `isDemo`
// and holds that connection's lock for its whole run; failures answer a DbCommandError object.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::db {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> settings_commands();

}  // namespace palisor::db

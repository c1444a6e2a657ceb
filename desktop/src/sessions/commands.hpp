// The observation-session commands of the front end, for the program's command table. Every
// command runs at once on the dispatcher's thread, takes DbState and `isDemo`, and answers its
// value or a DbCommandError object.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::sessions {

std::vector<command::CommandSpec> session_commands();

}  // namespace palisor::sessions

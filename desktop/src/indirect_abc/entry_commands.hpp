// The indirect ABC entry commands of the web front end: create, update, get, the lists of a
// session and of a student, and delete. Each runs at once on the dispatcher's thread on the
// database `isDemo` names, holds that connection's lock for its whole run and fails with one
// plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::indirect_abc {

// The entry commands, for the area's command list.
std::vector<command::CommandSpec> indirect_abc_entry_commands();

}  // namespace palisor::indirect_abc

// The indirect ABC session commands of the web front end: create, update, get, list for a
// student, per-session entry counts, delete one session and delete all of a student's sessions.
// Each runs at once on the dispatcher's thread on the database `isDemo` names, holds that
// connection's lock for its whole run and fails with one plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::indirect_abc {

// The session commands, for the area's command list.
std::vector<command::CommandSpec> indirect_abc_session_commands();

}  // namespace palisor::indirect_abc

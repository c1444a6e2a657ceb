// The start-up module's commands, all for the recovery window: startup_failure (the failure that
// stopped the launch, at once, failures as text), startup_preview_restore and
// startup_unlock_restore (on the blocking pool, failures as preview error records),
// startup_confirm_restore (on the blocking pool, failures as restore failure records) and
// startup_quit (at once).
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::startup {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> startup_commands();

}  // namespace palisor::startup

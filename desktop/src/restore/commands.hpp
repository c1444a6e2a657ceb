// The restore commands of this module for the web front end: restore_database (preview a chosen
// file), unlock_pending_restore, confirm_restore, restore_managed_snapshot and cancel_restore.
// cancel_restore runs at once on the dispatcher's thread, the others on the blocking pool; the
// failures are answered, never raised.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <vector>

namespace palisor::restore {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> restore_commands(IoPorts io = {});

}  // namespace palisor::restore

// The snapshot status commands of the web front end: the status record, the scheduler switch and
// the dismissal of the migration alert. Each runs at once on the dispatcher's thread and answers a
// failure as one text.
#pragma once

#include "core/command.hpp"
#include "snapshots/snapshot_io.hpp"

#include <vector>

namespace palisor::snapshots {

// get_snapshot_status, set_snapshots_enabled and clear_migration_alert for the program's command
// table. `io` gives the file operations and the environment that names the data folder (its clock
// names the copy a damaged snapshot state file is kept under).
std::vector<command::CommandSpec> status_commands(SnapshotIo io = {});

}  // namespace palisor::snapshots

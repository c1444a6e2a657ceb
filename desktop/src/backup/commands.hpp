// The passphrase backup commands of the web front end: backup_database, whose checks run at once
// and whose copy waits for its backup turn without holding a thread (snapshots/backup_turns.hpp)
// and then runs on a worker holding that turn and the main connection's lock to its end, and
// export_snapshot (backup/snapshot_export.hpp), a task on a worker.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"

#include <vector>

namespace palisor::backup {

// backup_database and export_snapshot for the program's command table; `io` gives the file operations and the
// environment that names the application data folder.
std::vector<command::CommandSpec> backup_commands(IoPorts io = {});

}  // namespace palisor::backup

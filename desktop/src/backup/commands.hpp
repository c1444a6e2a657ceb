// The passphrase backup commands of the web front end, each a task on a worker of the runtime:
// backup_database, holding DbState's backup lock and then the main connection's lock for its
// whole run, and export_snapshot (backup/snapshot_export.hpp).
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"

#include <stop_token>
#include <string>

#include <vector>

namespace palisor::backup {

// The body of backup_database: the passphrase (whose argument bytes are overwritten once read) and
// the destination checked, then under the backup lock and the main connection's lock a checkpoint
// and the passphrase copy of the live database, ended by a stop asked of `stop`. Null or the
// failure text.
command::TextOutcome<void> backup_database(const IoPorts& io, db::DbState& state, std::string& path, std::string& passphrase,
                                           const std::stop_token& stop = {});

// backup_database and export_snapshot for the program's command table; `io` gives the file operations and the
// environment that names the application data folder.
std::vector<command::CommandSpec> backup_commands(IoPorts io = {});

}  // namespace palisor::backup

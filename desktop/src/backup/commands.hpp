// The passphrase backup command of the web front end. It runs as a task on a worker of the
// runtime, holding DbState's backup lock and then the main connection's lock for its whole run.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"

#include <string>

#include <vector>

namespace palisor::backup {

// The body of backup_database: the passphrase (whose argument bytes are overwritten once read) and
// the destination checked, then under the backup lock and the main connection's lock a checkpoint
// and the passphrase copy of the live database. Null or the failure text.
command::Answer backup_database(const IoPorts& io, db::DbState& state, std::string& path, std::string& passphrase);

// backup_database for the program's command table; `io` gives the file operations and the
// environment that names the application data folder.
std::vector<command::CommandSpec> backup_commands(IoPorts io = {});

}  // namespace palisor::backup

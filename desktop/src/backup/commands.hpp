// The passphrase backup commands of the web front end: backup_database, whose checks run at once
// and whose copy waits for its turn of DbState's backup lock without holding a thread
// (snapshots/backup_turns.hpp) and then runs on a worker holding that lock and the main
// connection's lock to its end, and export_snapshot (backup/snapshot_export.hpp), a task on a
// worker.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"

#include <stop_token>
#include <string>

#include <vector>

namespace palisor::backup {

// What backup_database does, in one blocking call on the calling thread: the passphrase (whose
// argument bytes are overwritten once read) and the destination checked, then, waiting for the
// backup lock here, under it and the main connection's lock a checkpoint and the passphrase copy
// of the live database, ended by a stop asked of `stop`. Null or the failure text.
command::TextOutcome<void> backup_database(const IoPorts& io, db::DbState& state, std::string& path, std::string& passphrase,
                                           const std::stop_token& stop = {});

// backup_database and export_snapshot for the program's command table; `io` gives the file operations and the
// environment that names the application data folder.
std::vector<command::CommandSpec> backup_commands(IoPorts io = {});

}  // namespace palisor::backup

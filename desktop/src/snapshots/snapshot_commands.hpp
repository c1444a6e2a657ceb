// The snapshot commands of the web front end: a manual snapshot now (on the blocking pool) and
// the list of restorable snapshots (a task on a worker, without locks). Also the name check that
// guards every command naming a managed snapshot.
#pragma once

#include "core/command.hpp"
#include "snapshots/snapshot_io.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::snapshots {

// Refuses a name with a path separator ("Invalid snapshot name.") or one that is not a managed
// snapshot's file name ("Not a managed snapshot.").
std::expected<void, std::string> check_snapshot_file_name(std::string_view name);

// The rows of list_snapshots for `folder`: every snapshot that validates, newest stamp first,
// equal stamps by file name; the others are named on standard error. Answers the listing failure.
std::expected<OrderedJson, std::string> list_restorable_snapshots(const std::filesystem::path& folder,
                                                                  fs::FsOps& fs = fs::real_fs());

// create_snapshot_now and list_snapshots for the program's command table.
std::vector<command::CommandSpec> snapshot_commands(SnapshotIo io = {});

}  // namespace palisor::snapshots

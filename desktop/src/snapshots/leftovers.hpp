// Start-up removal of the temporary files that an interrupted snapshot or state-file write left
// behind ("<snapshot name or snapshot-state.json>.<pid>.<counter>.tmp" and its "-journal"). Called
// by start-up under the single-instance lock, before any snapshot of this process can be under way.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::snapshots {

// Whether a file name is such a leftover (the numbers are not compared with anything).
bool is_leftover_staging_name(std::string_view name);

// Which folder holds the leftovers: the snapshots folder, the program's own (opened without
// following a link; what stands in its place is set aside), or the data folder, which holds the
// program's files without being one (reached by its path, as the database is).
enum class LeftoverFolder { Snapshots, DataFolder };

// Removes every leftover in `folder` with its companions, regular files only, through the open
// folder (core/owned_folder): a link or folder of such a name stays, with a Warn line. Reports its
// removals on standard error.
void clean_leftover_staging_files(const std::filesystem::path& folder, LeftoverFolder kind,
                                  fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::snapshots

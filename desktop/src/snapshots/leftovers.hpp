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

// Removes every leftover in `folder` with its companions, regular files only, through the open
// folder (core/owned_folder): a link or folder of such a name stays. Reports only on standard error.
void clean_leftover_staging_files(const std::filesystem::path& folder, fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::snapshots

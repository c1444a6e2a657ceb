// The managed snapshot folder: "snapshots" in the application data folder, created on demand and
// kept owner-only because snapshots hold students' data; a link in its place is refused, never
// followed. Any thread.
#pragma once

#include "snapshots/snapshot_io.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::snapshots {

// "snapshots" in `data_dir`, created with its missing parents and tightened to 0700 (an existing
// folder too), or why not (the system's error text, or that a link is in its place).
std::expected<std::filesystem::path, std::string> make_snapshot_folder(const std::filesystem::path& data_dir,
                                                                       fs::FsOps& fs);

// The snapshot folder of the program's data folder, as make_snapshot_folder makes it; or the
// data-folder lookup's message unchanged, or "Failed to create snapshots dir: {why}".
std::expected<std::filesystem::path, std::string> ensure_snapshots_dir(const SnapshotIo& io = {});

}  // namespace palisor::snapshots

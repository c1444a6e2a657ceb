// The managed snapshot folder: "snapshots" in the application data folder, created on demand with
// owner-only permissions because snapshots hold students' data. Any thread.
#pragma once

#include "snapshots/snapshot_io.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::snapshots {

// The snapshot folder, created with its missing parents (owner-only), or the failure text: the
// data-folder lookup's message unchanged, or "Failed to create snapshots dir: ...".
std::expected<std::filesystem::path, std::string> ensure_snapshots_dir(const SnapshotIo& io = {});

}  // namespace palisor::snapshots

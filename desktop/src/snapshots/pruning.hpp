// Rotation of the automatic daily snapshots: keeps the newest by the stamp in their names and
// removes the rest; other kinds of snapshots are never touched. Blocking; called by the automatic
// backup on the blocking pool, under DbState's backup lock.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace palisor::snapshots {

// Removes empty daily snapshots and all but the `keep` newest non-empty ones; answers the removed
// paths. `spare`, when given, names a daily snapshot that stays whatever its stamp and takes one
// of the `keep` places (the one the same backup has just made).
std::expected<std::vector<std::filesystem::path>, std::string> prune_daily_snapshots(
    const std::filesystem::path& folder, std::size_t keep, fs::FsOps& fs = fs::real_fs(),
    const std::optional<std::filesystem::path>& spare = std::nullopt);

}  // namespace palisor::snapshots

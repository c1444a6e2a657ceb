// The recovery copy's one operation: moving a folder aside into a holding folder and leaving an
// empty folder in its place. Runs on its caller's thread (the recovery window's restore).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/fs/fs_ops.hpp"

namespace palisor::db::recovery_copy {

// Renames `source` to `holding`/"snapshots" and recreates `source` empty (0700, one level: a
// missing parent is not made again, which is logged); answers the new path,
// or "{destination} already exists" / "Cannot move {source} aside: {error}".
std::expected<std::filesystem::path, std::string> set_aside_file(const std::filesystem::path& source,
                                                                 const std::filesystem::path& holding,
                                                                 fs::FsOps& ops = fs::real_fs());

}  // namespace palisor::db::recovery_copy

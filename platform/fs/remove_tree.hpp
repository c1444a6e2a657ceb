// remove_tree: deletes a path with everything below it without ever following a symbolic link
// (a link is removed itself). Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>

namespace palisor::fs {

// Removes the file, link or folder at `path` (a folder with its contents); answers the first failure.
FsResult<void> remove_tree(const std::filesystem::path& path, FsOps& files);

}  // namespace palisor::fs

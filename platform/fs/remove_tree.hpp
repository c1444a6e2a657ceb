// remove_tree: deletes a path with everything below it without ever following a symbolic link
// (a link is removed itself). Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>

namespace palisor::fs {

// Removes the file, link or folder at `path` (a folder with its contents); answers the first failure.
FsResult<void> remove_tree(const std::filesystem::path& path, FsOps& files);

// Removes the entry `name` of the open folder with everything below it, each folder opened from
// its parent without following a link, so a link swapped in anywhere is removed and its target
// stays. Answers the first failure (ENOENT when `name` is not there).
FsResult<void> remove_tree_at(File& folder, std::string_view name, FsOps& files);

}  // namespace palisor::fs

// File operations on a path that passed its scope test, in its resolved form: each folder from
// the root down is opened without following a link, and the last name is acted on inside the
// opened folder, also without following one. A link planted after the test so makes the operation
// fail instead of leading it out of scope.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace palisor::shell {

struct FolderEntry {
  std::string name;
  fs::FileType type;
};

struct ScopedFiles {
  fs::FsOps& ops;

  fs::FsResult<bool> exists(const std::filesystem::path& resolved);
  // Opens a regular file with these options (a final link is never followed).
  fs::FsResult<fs::File> open(const std::filesystem::path& resolved, const fs::OpenOptions& options);
  // A regular file's bytes; anything else fails (EINVAL for a folder or device, ELOOP for a link).
  fs::FsResult<std::string> read(const std::filesystem::path& resolved);
  // Creates or replaces a regular file (0600) through a new sibling renamed over it; with
  // `append` adds to the end of an existing regular file instead.
  fs::FsResult<void> write(const std::filesystem::path& resolved, std::string_view bytes, bool append = false);
  // Creates the folder (0700); with `recursive` its missing parents too and an existing one is fine.
  fs::FsResult<void> make_folder(const std::filesystem::path& resolved, bool recursive);
  // Removes a file, a link or an empty folder.
  fs::FsResult<void> remove(const std::filesystem::path& resolved);
  // The entries of a folder, sorted by name.
  fs::FsResult<std::vector<FolderEntry>> list(const std::filesystem::path& resolved);
};

}  // namespace palisor::shell

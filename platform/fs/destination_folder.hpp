// DestinationFolder: the folder of a file the program writes at a place the user chose (a backup,
// an exported snapshot, later other exports), held open from the first step to the last. The
// temporary file is created, renamed into place and flushed inside this open folder, so a folder
// path swapped for a link after the checks cannot redirect the write. One thread at a time.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::fs {

class DestinationFolder {
 public:
  // Opens the folder without following a final link (O_DIRECTORY|O_NOFOLLOW).
  static FsResult<DestinationFolder> open(FsOps& fs, const std::filesystem::path& folder);

  DestinationFolder(DestinationFolder&&) noexcept = default;
  DestinationFolder& operator=(DestinationFolder&&) noexcept = default;

  // The folder's path as it was opened.
  const std::filesystem::path& path() const { return folder_.path(); }

  // Creates `name` for writing, exclusively and without following a link
  // (O_CREAT|O_EXCL|O_NOFOLLOW), owner-only (0600); EEXIST when the name is taken.
  FsResult<File> create_new(std::string_view name);
  // Opens an existing regular entry for reading and writing, a link not followed.
  FsResult<File> open_existing(std::string_view name);
  // The entry's type, size and identity, a link not followed.
  FsResult<Metadata> entry(std::string_view name);
  // Renames `from` to `to` inside the folder, replacing `to` (renameat).
  FsResult<void> rename(std::string_view from, std::string_view to);
  // The names in the folder (not "." or ".."), read through the open folder.
  FsResult<std::vector<std::string>> names();
  // Removes the entry; errors are ignored.
  void remove_quietly(std::string_view name);
  // Flushes the folder's entries to the disk, so a rename inside it survives a power loss.
  FsResult<void> sync();
  // A path that reaches `name` through this open folder ("/proc/self/fd/<fd>/<name>"), for openers
  // such as SQLite that take only a path; valid while this object lives.
  std::filesystem::path entry_path(std::string_view name) const;

 private:
  DestinationFolder(FsOps& fs, File folder) : fs_(&fs), folder_(std::move(folder)) {}
  FsOps* fs_;
  File folder_;  // open on the folder (O_DIRECTORY)
};

}  // namespace palisor::fs

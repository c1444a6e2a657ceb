/*
 * Takes one descriptor on the folder in open() and runs every later step through it: steps on
 * single entries hand it to the *_at calls, while names() and entry_path() reach it through
 * /proc/self/fd. The FsOps is kept by pointer, so it must outlive this object.
 */
#include "platform/fs/destination_folder.hpp"

#include <string>

namespace palisor::fs {

FsResult<DestinationFolder> DestinationFolder::open(FsOps& fs, const std::filesystem::path& folder) {
  auto opened = fs.open_folder(folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return DestinationFolder(fs, std::move(*opened));
}

FsResult<File> DestinationFolder::create_new(std::string_view name) {
  return fs_->open_at(folder_, name,
                      OpenOptions{.read = false, .write = true, .create = true, .exclusive = true,
                                  .follow_links = false, .mode = 0600});
}

FsResult<File> DestinationFolder::open_existing(std::string_view name) {
  return fs_->open_at(folder_, name, OpenOptions{.read = true, .write = true, .create = false, .follow_links = false});
}

FsResult<Metadata> DestinationFolder::entry(std::string_view name) { return fs_->metadata_at(folder_, name); }

FsResult<void> DestinationFolder::rename(std::string_view from, std::string_view to) {
  return fs_->rename_at(folder_, from, to);
}

// The empty name leaves a trailing slash, as in "/proc/self/fd/7/", which leads into the folder
// itself. A FaultyFs rule on ListFolder is matched against this path, not path().
FsResult<std::vector<std::string>> DestinationFolder::names() { return fs_->list_folder(entry_path("")); }

void DestinationFolder::remove_quietly(std::string_view name) { (void)fs_->remove_at(folder_, name); }

FsResult<void> DestinationFolder::sync() { return fs_->sync_file(folder_); }

std::filesystem::path DestinationFolder::entry_path(std::string_view name) const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(folder_.fd()) / std::string(name);
}

}  // namespace palisor::fs

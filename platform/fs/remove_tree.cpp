/*
 * Deletes depth first, since a folder can go only once it is empty. One walk names entries by full
 * path; the other holds each folder open and reaches its children by name through that descriptor.
 */
#include "platform/fs/remove_tree.hpp"

namespace palisor::fs {

FsResult<void> remove_tree(const std::filesystem::path& path, FsOps& files) {
  // Describes the entry itself, so a link to a folder is removed as a link and not listed.
  auto meta = files.link_metadata(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->type == FileType::Folder) {
    auto names = files.list_folder(path);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      if (auto gone = remove_tree(path / name, files); !gone) return gone;
    }
  }
  return files.remove(path);
}

FsResult<void> remove_tree_at(File& folder, std::string_view name, FsOps& files) {
  auto meta = files.metadata_at(folder, name);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->type != FileType::Folder) return files.remove_at(folder, name);
  OpenOptions options;
  options.folder = true;
  options.write = false;
  options.read = true;
  options.create = false;
  auto inner = files.open_at(folder, name, options);
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto names = files.list_open_folder(*inner);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& child : *names) {
    // A child that vanished after the listing needs no more work, so its ENOENT is passed over;
    // the outermost call still answers its own.
    if (auto gone = remove_tree_at(*inner, child, files); !gone && gone.error().error_number() != ENOENT) return gone;
  }
  return files.remove_folder_at(folder, name);
}

}  // namespace palisor::fs

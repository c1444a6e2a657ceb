#include "platform/fs/remove_tree.hpp"

namespace palisor::fs {

FsResult<void> remove_tree(const std::filesystem::path& path, FsOps& files) {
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

}  // namespace palisor::fs

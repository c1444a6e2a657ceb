#include "core/owned_folder.hpp"

#include "core/io_ports.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <utility>
#include <vector>

namespace palisor::owned_folder {
namespace {

namespace stdfs = std::filesystem;

// Names tried for setting aside what stands in a folder's place.
constexpr int kSetAsideAttempts = 32;

bool is_not_a_folder(const fs::FsError& error) {
  return error.error_number() == ELOOP || error.error_number() == ENOTDIR;
}

// Renames what stands at the folder's name, which is no folder, to a new name beside it, never
// following, opening or removing it, and logs what it was.
fs::FsResult<void> set_entry_aside(fs::FsOps& fs, const stdfs::path& folder, const FolderWords& words) {
  const std::string name = folder.filename().string();
  auto parent = open_holding_folder(fs, folder.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto found = fs.metadata_at(*parent, name);
  if (!found) return found.error().error_number() == ENOENT ? fs::FsResult<void>{} : std::unexpected(found.error());
  if (found->type == fs::FileType::Folder) return {};  // a folder again by now: opened as one
  std::string what = entry_kind_text(*found);
  if (found->type == fs::FileType::Symlink) {
    if (auto target = fs.read_link(folder)) what += fmt::format(" to {}", target->string());
  }
  fs::FsError failure = fs::FsError::from_errno(EEXIST);
  for (int attempt = 0; attempt < kSetAsideAttempts; ++attempt) {
    const std::string aside = fmt::format("{}.set-aside-{}-{}", name, process_id_text(), next_process_counter());
    auto renamed = fs.rename_at_no_replace(*parent, name, aside);
    if (renamed) {
      logging::warn(words.log_target,
                    "{} is {}, not {}: nothing in it was read or removed; it was renamed {} and a new folder takes its "
                    "place",
                    folder.string(), what, words.what, aside);
      return {};
    }
    if (renamed.error().error_number() != EEXIST) {
      failure = std::move(renamed.error());
      break;
    }
  }
  logging::warn(words.log_target,
                "{} is {}, not {}: nothing in it was read or removed, and it could not be set aside ({})",
                folder.string(), what, words.what, failure.message);
  return std::unexpected(std::move(failure));
}

// A folder of the program's own as the survey found it: the names of its files and its
// subfolders, each found the same way. Nothing is removed before the whole tree is found, and no
// descriptor is kept beyond the look at its own folder.
struct FoundFolder {
  struct Sub;
  std::vector<std::string> files;
  std::vector<Sub> folders;
};
struct FoundFolder::Sub {
  std::string name;
  std::uint64_t device = 0;  // the folder the look opened, told from one swapped in after it
  std::uint64_t inode = 0;
  FoundFolder found;
};

// Leaves an entry with a Warn line, the sentence also put in `left` when the caller asked for it.
template <typename... Args>
bool leave(std::string_view log_target, std::string* left, fmt::format_string<Args...> format, Args&&... args) {
  std::string sentence = fmt::format(format, std::forward<Args>(args)...);
  logging::warn(log_target, "{}", sentence);
  if (left != nullptr) *left = std::move(sentence);
  return false;
}

// Looks through a tree against its shape; the first entry the shape does not name ends the look
// with a Warn line, and the tree is then left whole.
struct Survey {
  fs::FsOps& fs;
  const stdfs::path& top;
  std::string_view log_target;
  std::string* left;

  // True when everything below the open folder `handle` (at `path`, `depth` levels below the top)
  // is the shape's, its names put in `found`; false after the Warn line.
  fs::FsResult<bool> look(fs::File& handle, FoundFolder& found, const OwnTree& shape, const stdfs::path& path,
                          int depth) const {
    auto names = fs.list_open_folder(handle);
    if (!names) return std::unexpected(std::move(names.error()));
    for (std::string& entry : *names) {
      auto kind = fs.metadata_at(handle, entry);
      if (!kind && kind.error().error_number() == ENOENT) continue;  // gone since the listing: nothing to remove
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (kind->type == fs::FileType::Regular && shape.files && shape.files(entry)) {
        found.files.push_back(std::move(entry));
        continue;
      }
      const auto listed = std::find_if(shape.folders.begin(), shape.folders.end(),
                                       [&](const OwnTree::Folder& sub) { return sub.name == entry; });
      const OwnTree* inner_shape = listed != shape.folders.end() ? &listed->holds
                                   : shape.any_folders             ? &shape
                                                                   : nullptr;
      if (kind->type != fs::FileType::Folder || inner_shape == nullptr) return refuse(path, *kind, entry);
      if (depth >= kMaxOwnTreeDepth) {
        return leave(log_target, left,
                     "{} holds folders nested deeper than {}, deeper than the program makes them: {} and what it holds "
                     "are left where they are",
                     path.string(), kMaxOwnTreeDepth, top.string());
      }
      auto opened = fs.open_at(handle, entry, kFolderNoFollow);
      if (!opened) {
        if (opened.error().error_number() == ENOENT) continue;
        if (!is_not_a_folder(opened.error())) return std::unexpected(std::move(opened.error()));
        auto now = fs.metadata_at(handle, entry);  // replaced since it was looked at
        return refuse(path, now ? *now : *kind, entry);
      }
      auto identity = fs.file_metadata(*opened);
      if (!identity) return std::unexpected(std::move(identity.error()));
      found.folders.push_back(FoundFolder::Sub{entry, identity->device, identity->inode, {}});
      auto inner = look(*opened, found.folders.back().found, *inner_shape, path / entry, depth + 1);
      if (!inner || !*inner) return inner;
    }
    return true;
  }

  bool refuse(const stdfs::path& path, const fs::Metadata& kind, std::string_view entry) const {
    return leave(log_target, left,
                 "{} holds {} named {}, which the program does not put there: {} and what it holds are left where "
                 "they are",
                 path.string(), entry_kind_text(kind), entry, top.string());
  }
};

// Removes what the survey found in the open folder, the deepest first, each subfolder opened
// again from its parent without following a link, each file only while it is a regular file; a
// name gone meanwhile is gone already. A subfolder that is no longer the one the survey opened
// (another swapped in under its name) is not entered: its parent then stays, not empty, and the
// removal answers so.
fs::FsResult<void> clear_found(fs::FsOps& fs, fs::File& handle, const FoundFolder& found) {
  for (const FoundFolder::Sub& sub : found.folders) {
    auto opened = fs.open_at(handle, sub.name, kFolderNoFollow);
    if (!opened) {
      if (opened.error().error_number() == ENOENT) continue;
      return std::unexpected(std::move(opened.error()));
    }
    auto identity = fs.file_metadata(*opened);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (identity->device != sub.device || identity->inode != sub.inode) continue;
    if (auto emptied = clear_found(fs, *opened, sub.found); !emptied) return emptied;
    auto removed = fs.remove_folder_at(handle, sub.name);
    if (!removed && removed.error().error_number() != ENOENT) return removed;
  }
  for (const std::string& file : found.files) {
    auto removed = remove_own_file_at(fs, handle, file);
    if (!removed && removed.error().error_number() != ENOENT) return std::unexpected(std::move(removed.error()));
  }
  return {};
}

}  // namespace

fs::FsResult<fs::File> open_owned_folder(fs::FsOps& fs, const stdfs::path& folder, bool create_missing,
                                         const FolderWords& words) {
  auto opened = fs.open_folder(folder);
  if (opened) return opened;
  if (opened.error().error_number() == ENOENT) {
    if (!create_missing) return opened;
    if (auto created = fs.create_folders(folder); !created) return std::unexpected(std::move(created.error()));
    opened = fs.open_folder(folder);
    if (opened || !is_not_a_folder(opened.error())) return opened;
  } else if (!is_not_a_folder(opened.error())) {
    return opened;
  }
  if (auto aside = set_entry_aside(fs, folder, words); !aside) return std::unexpected(std::move(aside.error()));
  if (auto created = fs.create_folders(folder); !created) return std::unexpected(std::move(created.error()));
  return fs.open_folder(folder);
}

fs::FsResult<fs::File> open_holding_folder(fs::FsOps& fs, const stdfs::path& folder) {
  return fs.open(folder,
                 fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = true, .folder = true});
}

std::string entry_kind_text(const fs::Metadata& entry) {
  switch (entry.type) {
    case fs::FileType::Folder: return "a folder";
    case fs::FileType::Symlink: return "a symbolic link";
    case fs::FileType::Other: return "a FIFO, socket or device";
    case fs::FileType::Regular: break;
  }
  return fmt::format("a file of {} bytes", entry.size);
}

std::string leave_not_own_file(const stdfs::path& path, const fs::Metadata& found, std::string_view log_target) {
  std::string sentence = fmt::format("{} is {}, not a file of the program's own: it is left where it is",
                                     path.string(), entry_kind_text(found));
  logging::warn(log_target, "{}", sentence);
  return sentence;
}

fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name) {
  auto found = fs.metadata_at(folder, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->type != fs::FileType::Regular) return false;  // the program makes no other kind there
  if (auto removed = fs.remove_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const stdfs::path& path,
                                      std::string_view log_target, std::string* left) {
  auto found = fs.metadata_at(folder, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->type != fs::FileType::Regular) {
    std::string sentence = leave_not_own_file(path, *found, log_target);
    if (left != nullptr) *left = std::move(sentence);
    return false;
  }
  if (auto removed = fs.remove_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

fs::FsResult<bool> remove_own_file(fs::FsOps& fs, const stdfs::path& path, std::string_view log_target,
                                   std::string* left) {
  auto folder = open_holding_folder(fs, path.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return remove_own_file_at(fs, *folder, path.filename().string(), path, log_target, left);
}

fs::FsResult<bool> remove_own_link_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const stdfs::path& path,
                                      std::string_view log_target) {
  auto found = fs.metadata_at(folder, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->type != fs::FileType::Symlink) {
    return leave(log_target, nullptr, "{} is {}, not a link of the program's own: it is left where it is",
                 path.string(), entry_kind_text(*found));
  }
  if (auto removed = fs.remove_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

bool any_name(std::string_view) { return true; }

fs::FsResult<bool> remove_own_folder_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnNames& own,
                                        const stdfs::path& path, std::string_view log_target, std::string* left) {
  return remove_own_tree_at(fs, folder, name, OwnTree{own, {}}, path, log_target, left);
}

fs::FsResult<bool> remove_own_tree_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnTree& shape,
                                      const stdfs::path& path, std::string_view log_target, std::string* left) {
  auto inner = fs.open_at(folder, name, kFolderNoFollow);
  if (!inner) {
    if (!is_not_a_folder(inner.error())) return std::unexpected(std::move(inner.error()));
    auto found = fs.metadata_at(folder, name);
    return leave(log_target, left, "{} is {}, not a folder of the program's own: it is left where it is",
                 path.string(), found ? entry_kind_text(*found) : std::string("no folder"));
  }
  FoundFolder top;
  const Survey survey{fs, path, log_target, left};
  auto surveyed = survey.look(*inner, top, shape, path, 0);
  if (!surveyed) return std::unexpected(std::move(surveyed.error()));
  if (!*surveyed) return false;
  if (auto emptied = clear_found(fs, *inner, top); !emptied) return std::unexpected(std::move(emptied.error()));
  if (auto removed = fs.remove_folder_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

}  // namespace palisor::owned_folder

#include "core/owned_folder.hpp"

#include "core/io_ports.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>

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
  auto parent = fs.open(folder.parent_path(), kFolderOnly);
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

std::string entry_kind_text(const fs::Metadata& entry) {
  switch (entry.type) {
    case fs::FileType::Folder: return "a folder";
    case fs::FileType::Symlink: return "a symbolic link";
    case fs::FileType::Other: return "a FIFO, socket or device";
    case fs::FileType::Regular: break;
  }
  return fmt::format("a file of {} bytes", entry.size);
}

fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name) {
  auto found = fs.metadata_at(folder, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->type != fs::FileType::Regular) return false;  // the program makes no other kind there
  if (auto removed = fs.remove_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

fs::FsResult<bool> remove_own_folder_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnNames& own,
                                        const stdfs::path& path, std::string_view log_target) {
  auto inner = fs.open_at(folder, name, kFolderOnly);
  if (!inner) {
    if (!is_not_a_folder(inner.error())) return std::unexpected(std::move(inner.error()));
    auto found = fs.metadata_at(folder, name);
    logging::warn(log_target, "{} is {}, not a folder of the program's own: it is left where it is", path.string(),
                  found ? entry_kind_text(*found) : std::string("no folder"));
    return false;
  }
  auto names = fs.list_open_folder(*inner);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& entry : *names) {
    auto found = fs.metadata_at(*inner, entry);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->type != fs::FileType::Regular || !own(entry)) {
      logging::warn(log_target, "{} holds {} named {}, which the program does not put there: the folder and what it "
                    "holds are left where they are",
                    path.string(), entry_kind_text(*found), entry);
      return false;
    }
  }
  for (const std::string& entry : *names) {
    if (auto removed = fs.remove_at(*inner, entry); !removed && removed.error().error_number() != ENOENT) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  if (auto removed = fs.remove_folder_at(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

}  // namespace palisor::owned_folder

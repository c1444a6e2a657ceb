/*
 * Writes a bundle's members as files into a new folder inside one the user chose.
 * write_export_folder opens the destination once and creates the export folder through that
 * handle, and write_members fills it. If anything fails after the folder is made, export_shape
 * works out from the same member list which names the export may have written, and the removal is
 * limited to those. The names must therefore be split the same way in both helpers.
 */
#include "bundle_transfer/bundle_export.hpp"

#include "core/owned_folder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

namespace palisor::bundle_transfer {
namespace {

constexpr std::string_view kFolderPrefix = "PalisorBundle-";

fs::OpenOptions new_file() {
  return fs::OpenOptions{.read = false, .write = true, .create = true, .exclusive = true, .follow_links = false,
                         .mode = 0600};
}
// Opened for reading only: the handle serves as the base for creating and opening entries by name,
// and for flushing the folder.
fs::OpenOptions folder() { return fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = false, .folder = true}; }

// The members written into the open export folder; subfolders made on first use.
fs::FsResult<void> write_members(fs::FsOps& files, fs::File& target, const std::vector<ExportedMember>& members) {
  // Keeps each subfolder's handle open until the end, so that "clips/8.aac" reuses the folder made
  // for "clips/7.aac" and the folder can be flushed after its last file.
  std::map<std::string, fs::File> subfolders;
  for (const ExportedMember& member : members) {
    // Splits at the first slash only: "clips/7.aac" gives the subfolder "clips" and the file
    // "7.aac", while a name without a slash goes straight into the export folder. Deeper folders
    // are not created.
    const auto slash = member.name.find('/');
    fs::File* parent = &target;
    std::string_view file_name = member.name;
    if (slash != std::string::npos) {
      const std::string sub = member.name.substr(0, slash);
      file_name = std::string_view(member.name).substr(slash + 1);
      auto found = subfolders.find(sub);
      if (found == subfolders.end()) {
        if (auto made = files.create_folder_at(target, sub, 0700); !made) return std::unexpected(made.error());
        auto opened = files.open_at(target, sub, folder());
        if (!opened) return std::unexpected(opened.error());
        found = subfolders.emplace(sub, std::move(*opened)).first;
      }
      parent = &found->second;
    }
    auto file = files.open_at(*parent, file_name, new_file());
    if (!file) return std::unexpected(file.error());
    if (auto written = files.write_all(*file, member.bytes); !written) return written;
    // The flush needs the open handle, so it comes before the close. The result of the close is
    // checked as well, since a file system may report a write error only there.
    if (auto synced = files.sync_file(*file); !synced) return synced;
    if (auto closed = files.close(*file); !closed) return closed;
  }
  // Flushing a file need not make its name in the folder durable, so the folders are flushed too,
  // once their entries are complete: subfolders here, then the export folder, then the destination
  // in write_export_folder.
  for (auto& [name, sub] : subfolders) {
    if (auto synced = files.sync_file(sub); !synced) return synced;
  }
  return files.sync_file(target);
}

// What the export folder holds once the members are written: their files, and the subfolders
// their names make with the files in each. Nothing else in it is the export's.
owned_folder::OwnTree export_shape(const std::vector<ExportedMember>& members) {
  std::set<std::string, std::less<>> top;
  std::map<std::string, std::set<std::string, std::less<>>> below;
  for (const ExportedMember& member : members) {
    const auto slash = member.name.find('/');
    if (slash == std::string::npos) {
      top.insert(member.name);
    } else {
      below[member.name.substr(0, slash)].insert(member.name.substr(slash + 1));
    }
  }
  // The predicates own their sets, by copy here and by move below, because the shape is used after
  // this function's locals are gone.
  owned_folder::OwnTree shape{[top](std::string_view name) { return top.contains(name); }, {}};
  for (auto& [sub, names] : below) {
    shape.folders.push_back(
        {sub, {[names = std::move(names)](std::string_view name) { return names.contains(name); }, {}}});
  }
  return shape;
}

}  // namespace

// substr stops at the end of a shorter token, which is then used whole. Tokens that share their
// first 8 characters get the same folder name, so a second export into the same destination is
// refused while the first folder is there.
std::string export_folder_name(std::string_view token) {
  return std::string(kFolderPrefix) + std::string(token.substr(0, 8));
}

std::expected<std::filesystem::path, std::string> write_export_folder(fs::FsOps& files,
                                                                      const std::filesystem::path& dest_dir,
                                                                      std::string_view folder_name,
                                                                      const std::vector<ExportedMember>& members) {
  if (!dest_dir.is_absolute()) return std::unexpected("export destination must be an absolute folder: " + dest_dir.string());
  auto dest = files.open_folder(dest_dir);
  if (!dest) {
    return std::unexpected(
        fmt::format("export destination is not an existing folder: {} ({})", dest_dir.string(), dest.error().message));
  }
  const std::filesystem::path target_path = dest_dir / folder_name;
  // The creation itself is the test for an existing entry, which leaves no gap between looking and
  // making. Both returns here come before the clean-up, so a folder that was already there is
  // never removed.
  if (auto made = files.create_folder_at(*dest, folder_name, 0700); !made) {
    if (made.error().error_number() == EEXIST) {
      return std::unexpected(fmt::format("export destination already exists: {} — choose another folder or remove it first",
                                         target_path.string()));
    }
    return std::unexpected(made.error().message);
  }
  // Gathers every failure after the folder is made into one result, so that a single clean-up
  // serves them all. The last flush, of the destination, covers the new folder's own entry.
  auto written = [&]() -> fs::FsResult<void> {
    auto target = files.open_at(*dest, folder_name, folder());
    if (!target) return std::unexpected(target.error());
    if (auto done = write_members(files, *target, members); !done) return done;
    return files.sync_file(*dest);
  }();
  if (!written) {
    // A partial export is never left behind, and only what it wrote goes: the folder is in the
    // user's destination. The removal's own outcome does not change the answer.
    (void)owned_folder::remove_own_tree_at(files, *dest, folder_name, export_shape(members), target_path,
                                           "palisor_lib::bundle_transfer");
    return std::unexpected(written.error().message);
  }
  return target_path;
}

}  // namespace palisor::bundle_transfer

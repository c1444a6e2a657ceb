/*
 * Creates the snapshot folder below the data folder and restricts it to its owner. The lower
 * function works on any data folder and gives the bare reason; the upper one finds the program's
 * data folder from the environment and puts its own prefix before that reason.
 */
#include "snapshots/snapshot_folder.hpp"

#include "core/app_identity.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace palisor::snapshots {

std::expected<std::filesystem::path, std::string> make_snapshot_folder(const std::filesystem::path& data_dir,
                                                                       fs::FsOps& fs) {
  const std::filesystem::path folder = data_dir / "snapshots";
  if (auto made = fs.create_folders(folder, 0700); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  // A folder left by an older run may be readable by others; snapshots are for the owner only.
  if (auto tightened = fs.set_folder_mode(folder, 0700); !tightened) {
    // ELOOP is how the mode change reports a link in the folder's place; it gets its own sentence
    // because the system's text would not name the path.
    if (tightened.error().error_number() == ELOOP) {
      return std::unexpected(fmt::format("{} is a symbolic link, which is not followed", folder.string()));
    }
    return std::unexpected(os_error_text(tightened.error()));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> ensure_snapshots_dir(const SnapshotIo& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto folder = make_snapshot_folder(*data_dir, io.fs);
  if (!folder) return std::unexpected(fmt::format("Failed to create snapshots dir: {}", folder.error()));
  return folder;
}

}  // namespace palisor::snapshots

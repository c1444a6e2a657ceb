#include "snapshots/snapshot_folder.hpp"

#include "core/app_identity.hpp"

#include <fmt/format.h>

#include <system_error>

namespace palisor::snapshots {

std::expected<std::filesystem::path, std::string> ensure_snapshots_dir(const SnapshotIo& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  const std::filesystem::path folder = *data_dir / "snapshots";
  if (auto made = io.fs.create_folders(folder, 0700); !made) {
    return std::unexpected(fmt::format("Failed to create snapshots dir: {}", os_error_text(made.error())));
  }
  // A folder left by an older run may be readable by others; snapshots are for the owner only.
  std::error_code ignored;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
  return folder;
}

}  // namespace palisor::snapshots

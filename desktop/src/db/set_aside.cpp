#include "db/set_aside.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "db/snapshot_names.hpp"

namespace palisor::db::recovery_copy {

std::expected<std::filesystem::path, std::string> set_aside_file(const std::filesystem::path& source,
                                                                 const std::filesystem::path& holding, fs::FsOps& ops) {
  const std::filesystem::path destination = holding / "snapshots";

  // Anything whose metadata can be read blocks the move: a rename would replace an empty folder.
  if (ops.metadata(destination)) {
    return std::unexpected(fmt::format("{} already exists", path_display_text(destination)));
  }

  // One rename of the whole folder, never a copy.
  if (auto moved = ops.rename(source, destination); !moved) {
    return std::unexpected(fmt::format("Cannot move {} aside: {}", path_display_text(source), moved.error().message));
  }

  // One level only: the folder itself, owner-only, never ancestors that have gone meanwhile.
  fs::FsResult<void> recreated;
  if (auto parent = ops.metadata(source.parent_path()); !parent) {
    recreated = std::unexpected(std::move(parent.error()));
  } else {
    recreated = ops.create_folders(source, 0700);
  }
  if (!recreated) {
    logging::warn("palisor_lib::db::recovery_copy", "could not recreate {}: {}", path_display_text(source),
                  recreated.error().message);
  }
  return destination;
}

}  // namespace palisor::db::recovery_copy

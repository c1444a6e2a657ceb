/*
 * Opens restore sources under strict file-type checks and manages the names of the working files
 * beside the live database. Opening looks at the entry first and at the open handle afterwards,
 * with require_regular judging both. Sidecar removal works the other way round: it attempts the
 * deletions, then lets check_leftovers_gone decide the outcome from what is still there.
 */
#include "restore/restore_file.hpp"

#include "core/io_ports.hpp"
#include "core/owned_folder.hpp"

#include <fmt/format.h>

namespace palisor::restore {
namespace {

constexpr const char* kNotRegularRefusal = "Restore source must be a regular file.";

std::expected<void, std::string> require_regular(fs::FileType type) {
  // Links are tested first so that they get their own text: stage_restore_source compares the
  // error with kSymlinkRefusal to decide whether to look at where the link leads.
  if (type == fs::FileType::Symlink) return std::unexpected(std::string(kSymlinkRefusal));
  if (type != fs::FileType::Regular) return std::unexpected(kNotRegularRefusal);
  return {};
}

}  // namespace

std::expected<fs::File, std::string> open_restore_file(const std::filesystem::path& path, fs::FsOps& fs) {
  // A FIFO or device is refused before it is opened: opening one may wait or have effects.
  auto entry = fs.link_metadata(path);
  if (!entry) return std::unexpected(fmt::format("Cannot open restore source: {}", os_error_text(entry.error())));
  if (auto regular = require_regular(entry->type); !regular) return std::unexpected(std::move(regular.error()));

  // The entry may be swapped between the look and the open: no link is followed and no peer is
  // awaited, and the open file is checked again.
  auto file = fs.open(path, fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = false,
                                            .non_blocking = true});
  if (!file) {
    // An open that may not follow links reports ELOOP for one, so a link swapped in after the
    // first look gets the same refusal as one seen there.
    if (file.error().error_number() == ELOOP) return std::unexpected(std::string(kSymlinkRefusal));
    return std::unexpected(fmt::format("Cannot open restore source: {}", os_error_text(file.error())));
  }
  auto opened = fs.file_metadata(*file);
  if (!opened) return std::unexpected(fmt::format("Cannot inspect restore source: {}", os_error_text(opened.error())));
  if (auto regular = require_regular(opened->type); !regular) return std::unexpected(std::move(regular.error()));
  return std::move(*file);
}

std::expected<FileIdentity, std::string> file_identity(fs::File& file, fs::FsOps& fs) {
  auto metadata = fs.file_metadata(file);
  if (!metadata) {
    return std::unexpected(fmt::format("Cannot inspect restore source: {}", os_error_text(metadata.error())));
  }
  return identity_of(*metadata);
}

std::filesystem::path restore_candidate_path(const std::filesystem::path& live_db) {
  std::filesystem::path candidate = live_db;
  // replace_extension adds the leading dot itself and replaces only the last extension: "a.b.db"
  // becomes "a.b.db.restoring".
  candidate.replace_extension("db.restoring");
  return candidate;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  // Appends without a separator, giving "palisor.db-wal"; the /= operator would name a child of
  // the path instead.
  result += std::string(suffix);
  return result;
}

std::expected<void, std::string> check_leftovers_gone(const std::vector<std::filesystem::path>& paths,
                                                      fs::FsOps& fs) {
  for (const std::filesystem::path& path : paths) {
    // Looks at the entry itself, so a link whose target is gone still counts as a leftover.
    if (fs.link_metadata(path)) {
      return std::unexpected(fmt::format(
          "Could not remove the leftover file {} from an earlier restore. Delete it by hand and try the restore again.",
          path.string()));
    }
  }
  return {};
}

std::expected<void, std::string> remove_database_sidecars(const std::filesystem::path& database, fs::FsOps& fs) {
  std::vector<std::filesystem::path> sidecars;
  auto folder = owned_folder::open_holding_folder(fs, database.parent_path());
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    sidecars.push_back(with_suffix(database, suffix));
    const std::string name = sidecars.back().filename().string();
    // The result is dropped because the check below decides. When the folder could not be opened
    // nothing is deleted, yet the three names are still gathered for that check.
    if (folder) (void)owned_folder::remove_own_file_at(fs, *folder, name, sidecars.back(), "palisor_lib::restore");
  }
  return check_leftovers_gone(sidecars, fs);
}

}  // namespace palisor::restore

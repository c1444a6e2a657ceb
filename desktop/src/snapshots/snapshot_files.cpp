/*
 * Removes and flushes database files for the code that publishes or discards them. Quiet removal
 * covers the file and its companions and reports nothing, so a caller that needs certainty must
 * look afterwards, as the removal of an invalid snapshot does. The flush makes a file durable in
 * two steps, first its content and then the folder entry that names it.
 */
#include "snapshots/snapshot_files.hpp"

#include "core/owned_folder.hpp"
#include "snapshots/snapshot_io.hpp"

#include <fmt/format.h>

#include <array>

namespace palisor::snapshots {
namespace {

// Appends to the whole file name, so "a.db" becomes "a.db-wal"; replacing the extension would lose
// ".db".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += std::string(suffix);
  return result;
}

}  // namespace

void remove_file_quietly(const std::filesystem::path& path, fs::FsOps& fs) {
  auto folder = owned_folder::open_holding_folder(fs, path.parent_path());
  if (!folder) return;
  const std::string name = path.filename().string();
  // The empty suffix stands for the file itself, which goes first. Each result is dropped, so one
  // failure does not keep the other names from being tried.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)owned_folder::remove_own_file_at(fs, *folder, name + std::string(suffix));
  }
}

std::expected<void, std::string> flush_published_file(const std::filesystem::path& path, fs::FsOps& fs) {
  auto file = fs.open(path, fs::OpenOptions{.read = true, .write = true, .create = false});
  if (!file) {
    return std::unexpected(fmt::format("Cannot open the published file to flush it: {}", os_error_text(file.error())));
  }
  if (auto synced = fs.sync_file(*file); !synced) {
    return std::unexpected(fmt::format("Failed to flush the published file: {}", os_error_text(synced.error())));
  }
  (void)fs.close(*file);
  // The new name itself lives in the folder's entries: flush those as well.
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to flush by name.
  if (!folder.empty()) {
    if (auto synced = fs.sync_folder(folder); !synced) {
      return std::unexpected(fmt::format("Failed to flush the published file: {}", os_error_text(synced.error())));
    }
  }
  return {};
}

std::string remove_invalid_snapshot(const std::filesystem::path& path, std::string_view reason, fs::FsOps& fs) {
  const std::string shown = path.string();
  std::string outcome;
  // Without a parent folder no removal is attempted, and the answer says so.
  if (path.parent_path().empty()) {
    outcome = fmt::format("The invalid snapshot could not be durably removed from {}: it has no parent directory.", shown);
  } else {
    remove_file_quietly(path, fs);
    const std::array<std::filesystem::path, 3> looked_at = {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")};
    for (const auto& candidate : looked_at) {
      // A failed look counts as present: the removal cannot be confirmed.
      const auto present = fs.exists(candidate);
      // The first name still present, or impossible to check, is the one reported; the others are
      // not looked at after it.
      if (!present || *present) {
        outcome = fmt::format("The invalid snapshot could not be durably removed from {}: {} is still present.", shown,
                              candidate.string());
        break;
      }
    }
    if (outcome.empty()) outcome = "The invalid snapshot was removed.";
  }
  return fmt::format("{} {}", reason, outcome);
}

}  // namespace palisor::snapshots

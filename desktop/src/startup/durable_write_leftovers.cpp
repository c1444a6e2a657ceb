/*
 * Clears temporary files of interrupted writes out of the data folder: the folder is opened and
 * listed, and each name that passes the strict pattern test goes to the owned-folder removal.
 */
#include "startup/durable_write_leftovers.hpp"

#include "core/owned_folder.hpp"
#include "launch_gate/relocation_state.hpp"
#include "startup/ending_note.hpp"
#include "startup/version_marker.hpp"

#include <algorithm>
#include <array>

namespace palisor::startup {

namespace {

constexpr std::string_view kLeftoversLogTarget = "palisor_lib::startup";

// The stem of a file name: the name without its last extension, as the temp sibling names it.
std::string stem_of(std::string_view name) { return std::filesystem::path(std::string(name)).stem().string(); }

}  // namespace

bool is_durable_write_leftover(std::string_view name) {
  static const std::array<std::string, 3> stems = {stem_of(kVersionMarkerName),
                                                   stem_of(launch_gate::kRelocationStateFile),
                                                   stem_of(kEndingNoteName)};
  for (const std::string& stem : stems) {
    const std::string prefix = stem + ".tmp-";
    // The exact length keeps longer and shorter names out: for "last-opened-by.json" the prefix
    // "last-opened-by.tmp-" has 19 characters, so only names of 51 go on to the digit test.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 32) continue;
    const std::string_view hex = name.substr(prefix.size());
    if (std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
  }
  return false;
}

void remove_durable_write_leftovers(const std::filesystem::path& data_dir, fs::FsOps& files) {
  // Listing and removal both use this one open folder; a failure to open or list it ends the
  // clean-up silently, as there is no result to report.
  auto folder = owned_folder::open_holding_folder(files, data_dir);
  if (!folder) return;
  auto names = files.list_open_folder(*folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (is_durable_write_leftover(name)) {
      (void)owned_folder::remove_own_file_at(files, *folder, name, data_dir / name, kLeftoversLogTarget);
    }
  }
}

}  // namespace palisor::startup

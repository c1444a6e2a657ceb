/*
 * Recognises temporary staging files by their names and removes them from one folder. The name
 * check works on the text alone; the sweep opens the folder once, lists it through that open
 * folder and hands each matching name to the removal, followed by its companion names. A file that
 * cannot be removed is reported and the sweep goes on with the next name.
 */
#include "snapshots/leftovers.hpp"
#include "platform/text/utf8.hpp"

#include "core/owned_folder.hpp"
#include "db/snapshot_names.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_io.hpp"
#include "snapshots/state_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace palisor::snapshots {
namespace {

constexpr std::string_view kStagingSweepLogTarget = "palisor_lib::snapshots";

// Empty text is refused, so a name with nothing between two dots, such as "x..7.tmp", is not taken
// for a leftover.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Peels the name from the right: "snapshot-state.json.4312.7.tmp" loses ".tmp", then "7", then
// "4312", and what remains must be the state file's name or parse as a snapshot's name.
bool is_leftover_staging_name(std::string_view name) {
  if (name.ends_with(".tmp-journal")) {
    name.remove_suffix(12);
  } else if (name.ends_with(".tmp")) {
    name.remove_suffix(4);
  } else {
    return false;
  }
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || !all_digits(name.substr(last_dot + 1))) return false;
  name = name.substr(0, last_dot);
  const auto second_dot = name.rfind('.');
  if (second_dot == std::string_view::npos || !all_digits(name.substr(second_dot + 1))) return false;
  const std::string_view base = name.substr(0, second_dot);
  return base == kStateFileName || db::parse_snapshot_file_name(base).has_value();
}

void clean_leftover_staging_files(const std::filesystem::path& folder, LeftoverFolder kind, fs::FsOps& fs) {
  // Everything is reached through the open folder; only a regular file is a leftover of ours.
  auto opened = kind == LeftoverFolder::Snapshots
                    ? owned_folder::open_owned_folder(fs, folder, false, {"a folder of snapshots", kStagingSweepLogTarget})
                    : owned_folder::open_holding_folder(fs, folder);
  if (!opened) return;
  auto names = fs.list_open_folder(*opened);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name) || !is_leftover_staging_name(name)) continue;
    auto gone = owned_folder::remove_own_file_at(fs, *opened, name, folder / name, kStagingSweepLogTarget);
    if (gone) {
      // Nothing was removed under this name, so its companions are left alone too and it is not
      // counted.
      if (!*gone) continue;
      for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = name + std::string(suffix);
        (void)owned_folder::remove_own_file_at(fs, *opened, companion, folder / companion, kStagingSweepLogTarget);
      }
      ++removed;
      continue;
    }
    // A listed name can vanish before its turn, for example a "-journal" already removed as the
    // companion of its ".tmp" file.
    if (gone.error().error_number() == ENOENT) continue;
    write_stderr_line(fmt::format("[snapshots] could not remove the leftover staging file {}: {}",
                                  (folder / name).string(), os_error_text(gone.error())));
  }
  if (removed > 0) {
    write_stderr_line(fmt::format("[snapshots] removed {} staging file(s) left behind by an earlier run in {}", removed,
                                  folder.string()));
  }
}

}  // namespace palisor::snapshots

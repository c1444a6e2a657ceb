#include "startup/pending_launch_log.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "db/snapshot_names.hpp"
#include "platform/fs/read_open_file.hpp"

#include <cstddef>
#include <limits>

namespace palisor::startup {
namespace {

constexpr std::string_view kStartupLogTarget = "palisor_lib::startup";

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void replay_pending_launch_log(const std::expected<std::filesystem::path, std::string>& data_dir, fs::FsOps& files) {
  if (!data_dir) return;
  const std::filesystem::path path = *data_dir / kPendingLaunchLogName;
  // Only a regular file is the launches' log: a link or anything else of its name is neither read
  // nor removed. The file is judged as it was opened, and read through that opening.
  auto file = files.open(path, fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = false,
                                               .non_blocking = true});
  if (!file) {
    if (auto found = files.link_metadata(path); found && found->type != fs::FileType::Regular) {
      (void)owned_folder::leave_not_own_file(path, *found, kStartupLogTarget);
    }
    return;
  }
  auto found = files.file_metadata(*file);
  if (!found) return;
  if (found->type != fs::FileType::Regular) {
    (void)owned_folder::leave_not_own_file(path, *found, kStartupLogTarget);
    return;
  }
  auto bytes = fs::read_open_file(files, *file, std::numeric_limits<std::size_t>::max());
  if (!bytes) return;
  (void)owned_folder::remove_own_file(files, path, kStartupLogTarget);  // a failed deletion is ignored
  // Invalid UTF-8 sequences become U+FFFD.
  const std::string text = db::path_display_text(std::filesystem::path(*bytes));
  for (const std::string& line : split_log_lines(text)) {
    logging::info("palisor_lib::launch_gate", "[launch-gate] (earlier launch) {}", line);
  }
}

}  // namespace palisor::startup

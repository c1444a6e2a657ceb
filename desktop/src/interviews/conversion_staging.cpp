#include "interviews/conversion_staging.hpp"

#include "core/owned_folder.hpp"
#include "interviews/interview_audio_removal.hpp"

namespace palisor::interviews {
namespace {

constexpr std::string_view kStagingPrefix = ".interview_";
constexpr std::string_view kRecordingSuffix = ".wav";

}  // namespace

ClaimedTempName claim_conversion_staging(std::string_view recording_name) {
  // The leading "." keeps the sweep of recordings from ever taking a staging file for one.
  return ClaimedTempName("." + std::string(recording_name));
}

bool is_conversion_staging_name(std::string_view name) {
  const auto parts = parse_temp_sibling_name(name);
  if (!parts) return false;
  const std::string_view target = parts->target;
  if (!target.starts_with(kStagingPrefix) || !target.ends_with(kRecordingSuffix) ||
      target.size() <= kStagingPrefix.size() + kRecordingSuffix.size()) {
    return false;
  }
  return is_removable_audio_id(
      target.substr(kStagingPrefix.size(), target.size() - kStagingPrefix.size() - kRecordingSuffix.size()));
}

std::int64_t remove_conversion_leftovers(fs::FsOps& fs, fs::File& folder) {
  // The names come from the open folder itself, not from its path again.
  auto names = fs.list_folder("/proc/self/fd/" + std::to_string(folder.fd()));
  if (!names) return 0;
  std::int64_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_conversion_staging_name(name)) continue;
    if (!temp_sibling_writer_gone(name, *parse_temp_sibling_name(name))) continue;
    auto gone = owned_folder::remove_own_file_at(fs, folder, name);  // a link or folder of the name stays
    if (gone && *gone) ++removed;
  }
  return removed;
}

void remove_conversion_leftovers_at_start(const std::filesystem::path& data_dir, fs::FsOps& fs) {
  auto folder = open_interview_folder(fs, data_dir);
  if (folder) (void)remove_conversion_leftovers(fs, *folder);
}

}  // namespace palisor::interviews

/*
 * Removes stale conversion files and recordings whose id no interview with audio carries. The
 * folder argument is checked first and the ids of both databases are read completely before the
 * folder is opened, because with a partial list recordings still in use would look unreferenced.
 * After that, file problems no longer fail the call; they only lower the count it returns.
 */
#include "interviews/interview_sweep.hpp"

#include "core/owned_folder.hpp"
#include "interviews/conversion_staging.hpp"
#include "interviews/interview_audio_removal.hpp"
#include "interviews/interview_queries.hpp"
#include "interviews/managed_folder.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPrefix = "interview_";
constexpr std::string_view kSuffix = ".wav";

// The ids of every interview with an audio path, main database first; the first failure stops.
std::expected<std::vector<std::string>, std::string> referenced_ids(db::DbState& state) {
  std::vector<std::string> ids;
  // The connection lives for one pass, so the first is released before the second is taken.
  for (bool is_demo : {false, true}) {
    auto connection = db::select_connection(state, is_demo);
    if (!connection) return std::unexpected(std::move(connection.error().message));
    auto found = list_interview_audio_ids(**connection);
    if (!found) return std::unexpected(std::move(found.error().message));
    ids.insert(ids.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  return ids;
}

}  // namespace

std::expected<std::int64_t, std::string> sweep_interview_wavs(db::DbState& state, const std::string& app_data_dir,
                                                              const stdfs::path& program_data_dir, fs::FsOps& fs) {
  if (!names_managed_folder(app_data_dir, program_data_dir)) return std::unexpected(refused_app_data_dir(app_data_dir));
  auto referenced = referenced_ids(state);
  if (!referenced) return std::unexpected(std::move(referenced.error()));

  auto folder = fs.open_folder(stdfs::path(app_data_dir) / "interviews");
  // A folder that cannot be opened, for instance because it does not exist yet, means nothing to
  // sweep.
  if (!folder) return 0;
  std::int64_t removed = remove_conversion_leftovers(fs, *folder);
  // The names come from the opened folder itself, not from its path again.
  auto names = fs.list_folder("/proc/self/fd/" + std::to_string(folder->fd()));
  // The leftovers are already gone at this point, so their count is still reported.
  if (!names) return removed;

  for (const std::string& name : *names) {
    // The length test keeps the subtraction below from wrapping. With a prefix of 10 and a suffix
    // of 4, interview_7.wav has 15 characters and leaves one for the id, "7".
    if (!utf8::is_valid(name) || name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view id = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (std::any_of(referenced->begin(), referenced->end(), [&](const std::string& kept) { return audio_ids_match(kept, id); })) {
      continue;
    }
    // Only recordings, never a link or its target.
    auto gone = owned_folder::remove_own_file_at(fs, *folder, name);
    // Counts only files that really went; a failed removal is passed over and the loop goes on.
    if (gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace palisor::interviews

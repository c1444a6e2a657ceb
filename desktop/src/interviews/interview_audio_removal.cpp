/*
 * Removes the recordings of deleted interviews in three stages: it filters the ids against both
 * databases, opens the interviews folder level by level, and removes each file by name relative to
 * that open folder. The rows must be gone before the call, since a surviving row with audio counts
 * as a claim on the file. A failure before the removal loop leaves all files in place; a failure
 * inside it costs only the one file.
 */
#include "interviews/interview_audio_removal.hpp"

#include "core/app_identity.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "interviews/interview_queries.hpp"
#include "interviews/interview_record.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace palisor::interviews {
namespace {

constexpr std::string_view kManagedFolder = "palisor-data";
constexpr std::string_view kInterviewsFolder = "interviews";

// Works on single bytes without a locale: 'Q' becomes 'q', and bytes outside A-Z, such as those of
// UTF-8 sequences, stay as they are.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The ids no interview with audio claims in either database, in input order; or the text of the
// failure that stopped the check.
std::expected<std::vector<std::string>, std::string> unclaimed_ids(db::DbState& state,
                                                                   const std::vector<std::string>& ids) {
  // Main is locked before demo. Code that takes both locks must keep this order, or two threads
  // could each wait for the other.
  auto main = db::select_connection(state, false);
  if (!main) return std::unexpected(main.error().message);
  auto demo = db::select_connection(state, true);
  if (!demo) return std::unexpected(demo.error().message);
  auto main_ids = list_interview_audio_ids(**main);
  if (!main_ids) return std::unexpected(main_ids.error().message);
  auto demo_ids = list_interview_audio_ids(**demo);
  if (!demo_ids) return std::unexpected(demo_ids.error().message);
  std::vector<std::string> kept;
  // With ids "a1" and "B2" and a surviving "b2" in either database, only "a1" is kept. A repeated
  // id stays repeated.
  for (const std::string& id : ids) {
    auto claims = [&](const std::string& other) { return audio_ids_match(id, other); };
    if (std::ranges::none_of(*main_ids, claims) && std::ranges::none_of(*demo_ids, claims)) kept.push_back(id);
  }
  return kept;  // both connections are released here, before any file is touched
}

// The folder `name` inside the open folder `parent`, opened without following a final link and
// checked to be a folder through the descriptor itself.
std::optional<fs::File> open_subfolder(fs::FsOps& files, fs::File& parent, std::string_view name) {
  fs::OpenOptions options;
  options.read = true;
  options.write = false;
  options.create = false;
  options.non_blocking = true;  // a FIFO in place of the folder must not stall the open
  options.folder = true;
  auto folder = files.open_at(parent, name, options);
  if (!folder) return std::nullopt;
  // Asks the open handle, not the path, so the answer describes what was really opened.
  auto metadata = files.file_metadata(*folder);
  if (!metadata || metadata->type != fs::FileType::Folder) return std::nullopt;
  return std::move(*folder);
}

}  // namespace

bool is_removable_audio_id(std::string_view id) {
  // all_of is true for an empty range, so without this test an empty id would pass and name
  // "interview_.wav".
  if (id.empty()) return false;
  // With no "/" or "." allowed, the id cannot lead out of the folder: "../x" is refused.
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "AB-1" and "ab-1" match, so a claim that differs only in case still keeps the file.
bool audio_ids_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

bool is_real_directory(const std::filesystem::path& path, fs::FsOps& files) {
  auto metadata = files.link_metadata(path);
  return metadata && metadata->type == fs::FileType::Folder;
}

std::optional<fs::File> open_interview_folder(fs::FsOps& files, const std::filesystem::path& data_dir) {
  const std::filesystem::path managed = data_dir / kManagedFolder;
  const std::filesystem::path interviews = managed / kInterviewsFolder;
  // Checks the data folder itself too, which is then opened by path; the two levels below are
  // opened relative to their parent's handle.
  for (const auto& path : {data_dir, managed, interviews}) {
    if (!is_real_directory(path, files)) return std::nullopt;
  }
  auto root = files.open_folder(data_dir);
  if (!root) return std::nullopt;
  auto data = open_subfolder(files, *root, kManagedFolder);
  if (!data) return std::nullopt;
  return open_subfolder(files, *data, kInterviewsFolder);
}

void delete_student_interviews(db::DbState& state, const std::vector<std::string>& ids, fs::FsOps& files,
                               const fs::EnvLookup& env) {
  if (ids.empty()) return;
  auto candidates = unclaimed_ids(state, ids);
  // Without a complete list of claims no id can be shown to be unclaimed, so nothing is removed.
  if (!candidates) {
    logging::warn(kInterviewsLogTarget, "interviews: skipping audio cleanup; could not check surviving records: {}",
                  candidates.error());
    return;
  }
  if (candidates->empty()) return;
  auto data_dir = app_identity::app_data_dir(env);
  if (!data_dir) {
    logging::warn(kInterviewsLogTarget, "interviews: skipping audio cleanup: {}", data_dir.error());
    return;
  }
  auto folder = open_interview_folder(files, *data_dir);
  if (!folder) {
    logging::warn(kInterviewsLogTarget, "interviews: refusing audio cleanup outside real managed directories under {}",
                  data_dir->string());
    return;
  }
  for (const std::string& id : *candidates) {
    // Skips only this id. Writing it as JSON escapes quotes and control characters, so it stays on
    // one log line.
    if (!is_removable_audio_id(id)) {
      logging::warn(kInterviewsLogTarget, "interviews: refusing audio cleanup for invalid record id {}",
                    write_json(Json(id)));
      continue;
    }
    const std::string name = "interview_" + id + ".wav";
    auto removed = files.remove_at(*folder, name);
    // ENOENT counts as success: the recording is already gone, for example when an id is listed
    // twice.
    if (!removed && removed.error().error_number() != ENOENT) {
      // This path serves the message only; the removal went through the folder handle.
      const std::filesystem::path path = *data_dir / kManagedFolder / kInterviewsFolder / name;
      logging::warn(kInterviewsLogTarget, "interviews: failed to remove WAV {}: {}", path.string(),
                    removed.error().message);
    }
  }
}

}  // namespace palisor::interviews

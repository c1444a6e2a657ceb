#include "voice/dictation_sweep.hpp"

#include "core/logging.hpp"

#include <cstddef>
#include <string>

namespace palisor::voice {

namespace {

constexpr std::string_view kSweepLogTarget = "palisor_lib::dictation";

}  // namespace

void sweep_dictation_temp_files(const std::filesystem::path& folder, fs::FsOps& files) {
  auto names = files.list_folder(folder);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kDictationTempPrefix) && !name.starts_with(kVoiceClipTempPrefix)) continue;
    const std::filesystem::path path = folder / name;
    // Only regular files go; a link or folder of that name is left alone.
    auto entry = files.link_metadata(path);
    if (!entry || entry->type != fs::FileType::Regular) continue;
    if (!files.remove(path)) {
      logging::warn(kSweepLogTarget, "[dictation] could not delete leftover temp file {}", path.string());
      continue;
    }
    ++removed;
  }
  if (removed > 0) logging::info(kSweepLogTarget, "[dictation] removed {} leftover temp file(s)", removed);
}

}  // namespace palisor::voice

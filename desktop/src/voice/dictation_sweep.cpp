#include "voice/dictation_sweep.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"

#include <cerrno>
#include <cstddef>
#include <string>

namespace palisor::voice {

namespace {

constexpr std::string_view kSweepLogTarget = "palisor_lib::dictation";

}  // namespace

void sweep_dictation_temp_files(const std::filesystem::path& folder, fs::FsOps& files) {
  // Opened without following a link: a link in its place is set aside and nothing in its target
  // is read or removed.
  auto opened = owned_folder::open_owned_folder(files, folder, false,
                                                {"a folder of temporary recordings", kSweepLogTarget});
  if (!opened) return;
  auto names = files.list_open_folder(*opened);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kDictationTempPrefix) && !name.starts_with(kVoiceClipTempPrefix)) continue;
    // Only regular files go; a link or folder of that name is left alone, with a Warn line.
    auto gone = owned_folder::remove_own_file_at(files, *opened, name, folder / name, kSweepLogTarget);
    if (!gone) {
      if (gone.error().error_number() != ENOENT) {
        logging::warn(kSweepLogTarget, "[dictation] could not delete leftover temp file {}", (folder / name).string());
      }
      continue;
    }
    if (*gone) ++removed;
  }
  if (removed > 0) logging::info(kSweepLogTarget, "[dictation] removed {} leftover temp file(s)", removed);
}

}  // namespace palisor::voice

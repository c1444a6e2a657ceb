#include "voice/dictation_sweep.hpp"

#include "core/logging.hpp"

#include <cstddef>
#include <string>
#include <system_error>

namespace palisor::voice {

namespace {

constexpr std::string_view kLogTarget = "palisor_lib::dictation";

}  // namespace

void sweep_dictation_temp_files(const std::filesystem::path& folder, fs::FsOps& files) {
  auto names = files.list_folder(folder);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kDictationTempPrefix)) continue;
    const std::filesystem::path path = folder / name;
    if (!files.remove(path)) {
      logging::warn(kLogTarget, "[dictation] could not delete leftover temp file {}", path.string());
      continue;
    }
    ++removed;
  }
  if (removed > 0) logging::info(kLogTarget, "[dictation] removed {} leftover temp file(s)", removed);
}

void sweep_dictation_temp_files() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return;
  sweep_dictation_temp_files(folder);
}

}  // namespace palisor::voice

/*
 * Tests whether a model is in place: an entry with an export folder by its integrity record,
 * another by the exact size of each file.
 */
#include "voice/voice_model_presence.hpp"

#include "voice/parakeet_integrity.hpp"

namespace palisor::voice {

bool file_has_size(const std::filesystem::path& path, std::uint64_t size, fs::FsOps& files) {
  auto metadata = files.metadata(path);
  return metadata && metadata->type != fs::FileType::Folder && metadata->size == size;
}

bool is_voice_model_present(const std::filesystem::path& folder, const VoiceModelSpec& entry, fs::FsOps& files) {
  if (entry.export_dir) return verify_parakeet_export(folder / *entry.export_dir, entry, files);
  // Digests are not compared here; transfer_file checks them before a file is published.
  for (const auto& file : entry.artifacts)
    if (!file_has_size(folder / file.filename, file.size_bytes, files)) return false;
  return true;
}

}  // namespace palisor::voice

// Whether a voice model is present and intact in the voice-models folder, from file metadata
// alone (an export: its integrity record and sizes). Never reads a model file; never fails.
// Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "voice/voice_model_catalogue.hpp"

#include <cstdint>
#include <filesystem>

namespace palisor::voice {

// True when the path's metadata can be read (links followed), it is not a folder and its length
// is `size`; false on any error.
bool file_has_size(const std::filesystem::path& path, std::uint64_t size, fs::FsOps& files = fs::real_fs());

// An export: verify_parakeet_export of folder/export_dir. Otherwise every file of the entry, at
// folder/filename, has its catalogue size (an entry without files is present).
bool is_voice_model_present(const std::filesystem::path& folder, const VoiceModelSpec& entry,
                            fs::FsOps& files = fs::real_fs());

}  // namespace palisor::voice

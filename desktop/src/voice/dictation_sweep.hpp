// The sweep of leftover temporary recordings: files named "palisor_dictation_…" or
// "palisor_voice_…" that a run which ended abruptly left in "voice-temp" of the data folder.
// Called by the set-up step before the databases open and by the exit path, each only in the copy
// that holds the data folder's instance lock; any thread, blocking on the file system.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kDictationTempPrefix = "palisor_dictation_";
inline constexpr std::string_view kVoiceClipTempPrefix = "palisor_voice_";
// The folder of the data folder that holds the temporary recordings.
inline constexpr std::string_view kVoiceTempFolderName = "voice-temp";

// Deletes every regular file of `folder` (not of its subfolders, no link followed) whose name
// begins with either prefix, through the folder opened as the program's own (core/owned_folder: a
// link or file in its place is set aside untouched, with a Warn line); logs each failed deletion
// and the count. A missing folder, or one that cannot be opened or listed, ends it silently.
void sweep_dictation_temp_files(const std::filesystem::path& folder, fs::FsOps& files = fs::real_fs());

}  // namespace palisor::voice

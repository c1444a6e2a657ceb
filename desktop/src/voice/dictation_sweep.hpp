// The sweep of leftover dictation recordings: temporary files named "palisor_dictation_…" that a
// run which ended abruptly left in the system's temporary folder. Called by the set-up step before
// the databases open and by the exit path; any thread, blocking on the file system.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kDictationTempPrefix = "palisor_dictation_";

// Deletes every entry of `folder` (not of its subfolders) whose name begins with the dictation
// prefix; logs each failed deletion and the count. A folder that cannot be listed ends it silently.
void sweep_dictation_temp_files(const std::filesystem::path& folder, fs::FsOps& files = fs::real_fs());

// The same over the system's temporary folder ($TMPDIR, else /tmp).
void sweep_dictation_temp_files();

}  // namespace palisor::voice

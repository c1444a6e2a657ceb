// The note of a copy that is ending: once its exit is allowed, the copy that holds the instance
// lock writes "instance-ending.json" beside "instance.lock" with its process id, its start token
// and the folders its unfinished copies wait on, and removes the note before it lets the lock go
// while it still runs. A later start that finds the lock held reads the note, and believes it only
// while that very process (the same id and start token) still exists, so a note that a killed or
// crashed copy left says nothing (its lock went with it) and the next holder removes it. Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace palisor::startup {

inline constexpr std::string_view kEndingNoteName = "instance-ending.json";

// What a later start reads of a copy that is still ending.
struct EndingNote {
  std::vector<std::filesystem::path> folders;  // what it waits on, where known
};

// Notes in `data_dir` that this process is ending while it waits on `folders`; answers the error.
fs::FsResult<void> write_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir,
                                     const std::vector<std::filesystem::path>& folders);

// The note of a process that still exists and wrote it while it ran as it runs now; nothing for
// a missing or unreadable note, or one of a process that is gone.
std::optional<EndingNote> read_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir);

// Removes the note (the holder, before it lets the lock go; a new holder, once it has the lock).
void remove_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir);

}  // namespace palisor::startup

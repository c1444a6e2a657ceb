// The pending launch log "launch-gate-pending.log": messages that earlier launches could not log,
// one a line. The set-up step replays them into the log and deletes the file. Main thread, during
// start-up.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::startup {

inline constexpr std::string_view kPendingLaunchLogName = "launch-gate-pending.log";

// The lines of a text: each ends at a line feed or a carriage return and line feed; a last line
// without an ending counts, a final ending starts no empty line.
std::vector<std::string> split_log_lines(std::string_view text);

// Reads and deletes the pending log of the data folder and logs each line at INFO under
// palisor_lib::launch_gate; an unresolved folder, a missing or unreadable file are skipped silently,
// and a link or anything but a regular file of its name is left unread with a Warn line.
void replay_pending_launch_log(const std::expected<std::filesystem::path, std::string>& data_dir, fs::FsOps& files);

}  // namespace palisor::startup

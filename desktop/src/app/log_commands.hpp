// The log file commands: log_file_path, log_file_meta and read_recent_logs find and inspect the
// file that the program's log sink (app/log_file.hpp) writes, "<product>.log" in the log folder,
// without ever answering a log message. They run at once on the dispatcher's thread and only
// read; the sink may append to or rotate the file meanwhile from any thread.
#pragma once

#include "core/command.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

// How much of the end of the log file read_recent_logs looks at.
inline constexpr std::uint64_t kRecentLogBytes = 65536;

// The record header a log line begins with: its first four bracketed groups written one after
// the other ("[date][time][target][LEVEL]"); nothing when the line does not begin with four.
std::optional<std::string_view> log_header_prefix(std::string_view line);

// The record headers of the lines of `text` (split at every line feed), in order, joined by
// single line feeds; the empty text when no line has one.
std::string log_record_headers(std::string_view text);

// What the log commands touch: the file operations and the environment that names the log folder.
struct LogCommandsIo {
  fs::FsOps& fs = fs::real_fs();
  fs::EnvLookup env = fs::process_environment();
};

// The three commands for the program's command table.
std::vector<command::CommandSpec> log_commands(LogCommandsIo io = {});

}  // namespace palisor

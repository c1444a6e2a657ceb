// What file-handling code touches of the outside world (file operations, the clock, the
// environment that names the application data folder), plus the small helpers such code shares:
// the process-wide counter of temporary names, Unix time, operating-system error texts and the
// standard-error line writer. Safe from any thread; the program uses the defaults, tests
// substitute fakes.
#pragma once

#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace palisor {

// The file operations, the clock and the environment lookup one operation uses.
struct IoPorts {
  fs::FsOps& fs = fs::real_fs();
  clock::Clock& clock = clock::system_clock();
  fs::EnvLookup env = fs::process_environment();
};

// The current time in whole Unix seconds; a clock before 1970 answers 0.
std::uint64_t now_unix_secs(const clock::Clock& clock);

// The next value of the process-wide counter (starts at 0) shared by every temporary name and
// failure occurrence id.
std::uint64_t next_process_counter();

// This process's id in decimal.
std::string process_id_text();

// A temporary name beside `target_name`: "<target_name>.<pid>.<counter>.tmp".
std::string temp_sibling_name(std::string_view target_name);

// An operating-system failure as the messages show it: "<message> (os error <errno>)".
std::string os_error_text(const fs::FsError& error);

// Writes one diagnostic line (a line break is added) to the standard error stream.
void write_stderr_line(std::string_view line);

}  // namespace palisor

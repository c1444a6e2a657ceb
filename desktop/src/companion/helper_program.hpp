// Whether the BLE helper program can be started at all: found, a regular file, executable. The
// supervisor's spawn and the pairing start ask it, so that a missing helper is named (with its
// path) where the user looks instead of only in the log. Pure checks of the file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

// The text for a helper program that no start can run, or nothing when it can be tried:
// "BLE helper binary not found at: {path}" when its metadata cannot be read, "BLE helper binary
// cannot be executed at: {path} ({why})" when it is not a regular file or nobody may execute it.
std::optional<std::string> helper_program_problem(const std::filesystem::path& program);

// The text for a start that the system refused because of the program itself (gone, not
// executable, not a program), or nothing for other failures (resources, a cancelled start).
std::optional<std::string> refused_helper_text(const std::filesystem::path& program, int error_number,
                                               std::string_view system_text);

}  // namespace palisor::companion

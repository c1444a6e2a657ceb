// The system information command get_system_info: the program's version, the operating system,
// its version and the build's processor architecture, gathered anew on every call. Also the
// Windows version rules, kept as a pure function over the registry values they read. The command
// runs at once on the dispatcher's thread; everything here is safe from any thread.
#pragma once

#include "core/command.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace palisor {

// The values of the registry key "SOFTWARE\Microsoft\Windows NT\CurrentVersion" that the Windows
// version text is made from; each is absent when it could not be read.
struct WindowsVersionValues {
  std::optional<std::string> product_name;           // "ProductName"
  std::optional<std::string> current_build_number;   // "CurrentBuildNumber", as stored
  std::optional<std::uint32_t> current_major_version;  // "CurrentMajorVersionNumber"
};

// The Windows version text: the product name (on build 22000 or later every "Windows 10 " in it
// made "Windows 11 "), else "{major} ({build})", else "unknown" when the key could not be read
// at all (`values` absent).
std::string windows_os_version(const std::optional<WindowsVersionValues>& values);

// Where get_system_info reads the running system: the file operations and the root folder under
// which the os-release files lie.
struct SystemInfoSource {
  fs::FsOps& fs = fs::real_fs();
  std::filesystem::path root = "/";
};

// The command get_system_info for the program's command table.
std::vector<command::CommandSpec> system_info_commands(SystemInfoSource source = {});

}  // namespace palisor

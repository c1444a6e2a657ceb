// The running system's os-release file (/etc/os-release, else /usr/lib/os-release): its
// KEY=value fields and the version text shown to people. Pure parsing plus one read through
// FsOps; safe from any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::sysinfo {

// Field name -> value, quotes and escapes removed.
using OsReleaseFields = std::map<std::string, std::string, std::less<>>;

// The fields of an os-release text: one KEY=value assignment a line, the value bare, in double
// quotes (with \" \\ \$ \` escapes) or in single quotes; blank lines, comments and lines that are
// no assignment are skipped; a key given twice keeps its last value.
OsReleaseFields parse_os_release(std::string_view text);

// The fields of the first of `root`/etc/os-release and `root`/usr/lib/os-release that reads;
// nothing when neither does.
std::optional<OsReleaseFields> read_os_release(fs::FsOps& fs = fs::real_fs(),
                                               const std::filesystem::path& root = "/");

// The system's version for people: PRETTY_NAME, else NAME followed by VERSION (or VERSION_ID)
// when there is one; nothing when the fields name neither.
std::optional<std::string> os_release_display_version(const OsReleaseFields& fields);

}  // namespace palisor::sysinfo

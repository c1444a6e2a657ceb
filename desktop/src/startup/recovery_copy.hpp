// The recovery copy: before a backup replaces the main database from the recovery window, the
// current database file and its journal files are copied into a dated folder "damaged-<stamp>"
// under the recovery folder, so that support can still examine them. The copy is built in a
// private staging folder, flushed, and only then published by one rename, everything inside the
// recovery folder reached through its open descriptor, never through a link. Blocking; runs on the
// recovery restore's thread.
#pragma once

#include "core/io_ports.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::startup {

// Opens the recovery folder as the program's own (core/owned_folder), creating it when missing: a
// link or anything but a folder in its place is set aside untouched with a Warn line, and a new
// folder takes its place.
fs::FsResult<fs::File> open_recovery_folder(const std::filesystem::path& recovery_folder, fs::FsOps& files);

// Copies `database` (with its "-wal", "-shm" and "-journal" files where they exist) into a new
// published folder of `recovery_folder` and answers that folder; answers `recovery_folder` itself
// when there is no database file. The staging folders that earlier runs left are swept first only
// when `holds_instance_lock` (a copy without the lock may be beside one whose copy is under way),
// and then only those of the program's name (".staging-<pid>-<ns>") holding nothing but database
// copies; any other is left with a Warn line. Answers the failure text otherwise; nothing is then
// published and the live files are untouched.
std::expected<std::filesystem::path, std::string> make_recovery_copy(const std::filesystem::path& database,
                                                                     const std::filesystem::path& recovery_folder,
                                                                     bool holds_instance_lock, const IoPorts& io = {});

}  // namespace palisor::startup

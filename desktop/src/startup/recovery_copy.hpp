// The recovery copy: before a backup replaces the main database from the recovery window, the
// current database file and its journal files are copied into a dated folder "damaged-<stamp>"
// under the recovery folder, so that support can still examine them. The copy is built in a
// private staging folder, flushed, and only then published by one rename. Blocking; runs on the
// recovery restore's thread.
#pragma once

#include "core/io_ports.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::startup {

// Copies `database` (with its "-wal", "-shm" and "-journal" files where they exist) into a new
// published folder of `recovery_folder` and answers that folder; answers `recovery_folder` itself
// when there is no database file. Answers the failure text otherwise; nothing is then published and
// the live files are untouched.
std::expected<std::filesystem::path, std::string> make_recovery_copy(const std::filesystem::path& database,
                                                                     const std::filesystem::path& recovery_folder,
                                                                     const IoPorts& io = {});

}  // namespace palisor::startup

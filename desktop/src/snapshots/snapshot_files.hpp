// Small file operations shared by the snapshot, state-file and restore code: removing a database
// file with its companions, flushing a file that was just published under its final name, and
// removing a new snapshot that failed validation. Any thread; they take no lock.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::snapshots {

// Removes the path and its "-wal", "-shm" and "-journal" companions through their open folder,
// each only when it is a regular file (a link of those names stays), ignoring every error.
void remove_file_quietly(const std::filesystem::path& path, fs::FsOps& fs = fs::real_fs());

// Flushes an existing file and then its folder to stable storage; answers the failure text.
std::expected<void, std::string> flush_published_file(const std::filesystem::path& path,
                                                      fs::FsOps& fs = fs::real_fs());

// Removes a snapshot that failed validation; answers the reason, a space and whether the removal
// can be confirmed.
std::string remove_invalid_snapshot(const std::filesystem::path& path, std::string_view reason,
                                    fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::snapshots

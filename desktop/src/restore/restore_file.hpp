// File routines the whole restore chain shares: opening a restore file without following links
// (and without ever opening a FIFO or device), the identity of an open file, the candidate path
// beside the live database, and the check that leftover files are gone. Any thread; no state.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::restore {

// Names a file independently of its path: equal for two hard links of one file and across renames.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline constexpr std::string_view kSymlinkRefusal = "Restore source must not be a symlink or reparse point.";

// Opens an existing regular file for reading. The entry itself is inspected first: a symbolic
// link answers "Restore source must not be a symlink or reparse point.", anything else that is
// not a regular file (folder, FIFO, device, socket) "Restore source must be a regular file.",
// both before it is opened; the open (no link followed, never waiting on a peer) fails with
// "Cannot open restore source: {}", the check of the open file with "Cannot inspect restore
// source: {}" or the same two refusals.
std::expected<fs::File, std::string> open_restore_file(const std::filesystem::path& path,
                                                       fs::FsOps& fs = fs::real_fs());

// The identity of an open file, or "Cannot inspect restore source: {}".
std::expected<FileIdentity, std::string> file_identity(fs::File& file, fs::FsOps& fs = fs::real_fs());

// The identity of a metadata record.
inline FileIdentity identity_of(const fs::Metadata& metadata) { return FileIdentity{metadata.device, metadata.inode}; }

// The restore candidate beside the live database: its extension replaced by "db.restoring"
// ("palisor.db" -> "palisor.db.restoring"; a name without one gets ".db.restoring").
std::filesystem::path restore_candidate_path(const std::filesystem::path& live_db);

// The path with a suffix appended to its file name ("-wal", "-shm", "-journal").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Fails with "Could not remove the leftover file {} from an earlier restore. Delete it by hand and
// try the restore again." for the first path that still names something (links not followed).
std::expected<void, std::string> check_leftovers_gone(const std::vector<std::filesystem::path>& paths,
                                                      fs::FsOps& fs = fs::real_fs());

// Deletes the database's "-wal", "-shm" and "-journal" files through their open folder, regular
// files only (a link of those names stays, with a Warn line; errors ignored), then checks they are
// gone: what is left is refused as check_leftovers_gone says.
std::expected<void, std::string> remove_database_sidecars(const std::filesystem::path& database,
                                                          fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::restore

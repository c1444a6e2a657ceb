// The copy pipeline of passphrase backups and snapshot exports: a byte copy of a database keyed
// with this computer's key into a temporary sibling of the destination, re-keyed in place with the
// user's passphrase, flushed and renamed over the destination. Every step after the checks runs
// inside the destination's open folder (fs::DestinationFolder). Blocking; any thread. The caller
// keeps writers of the source away (the live database's lock, or a snapshot nobody writes).
#pragma once

#include "core/io_ports.hpp"
#include "core/temp_siblings.hpp"
#include "db/database_key.hpp"
#include "platform/fs/destination_folder.hpp"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace palisor::backup {

inline constexpr int kTemporaryNameAttempts = 32;
inline constexpr std::string_view kCopyStopped = "Palisor is closing, so the copy was not finished.";

// A temporary file beside a destination, created and open for writing; its name stays claimed by
// this process while the object lives.
struct SiblingTempFile {
  std::string name;  // "<destination name>.<pid>.<counter>.tmp", inside the folder
  fs::File file;
  ClaimedTempName claim;
};

// Removes what interrupted copies to `name` left in the folder: "<name>.<pid>.<n>.tmp" and its
// "-journal", "-wal" and "-shm", regular files only, when the process that wrote them is gone.
void remove_interrupted_copies(fs::DestinationFolder& folder, std::string_view name);

// Creates "<name>.<pid>.<n>.tmp" in `folder` exclusively (up to 32 counter values); answers it
// open, or "Cannot write to {path}: {error}" or, when every name was taken, "Could not create a
// temporary file next to the destination.".
std::expected<SiblingTempFile, std::string> create_sibling_temp_file(fs::DestinationFolder& folder,
                                                                     std::string_view name);

// Re-keys the copy at `copy` (keyed with the installed key) with the passphrase, after switching
// it to journal mode DELETE; answers the failure text.
std::expected<void, std::string> encrypt_backup_copy(const std::filesystem::path& copy,
                                                     const db::SecretText& passphrase);

// Writes the passphrase copy of `source` to `destination` (both resolved paths); answers the
// failure text M of the failing step. Before the final rename the destination is untouched and on
// failure nothing is left beside it. What interrupted copies to the same destination left is
// removed first. Once `stop` is asked the byte copy ends with kCopyStopped (the re-key, one call
// of the database engine, runs to its end).
std::expected<void, std::string> write_passphrase_copy(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       const db::SecretText& passphrase,
                                                       fs::FsOps& fs = fs::real_fs(), const std::stop_token& stop = {});

}  // namespace palisor::backup

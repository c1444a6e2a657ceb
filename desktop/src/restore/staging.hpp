// Restore staging: the private copy of a chosen backup or snapshot beside the live database,
// fingerprinted (identity, size, SHA-256) while it is written. Every later restore step works on
// the copy, never on the file the user picked. A RestoreStaging has one owner at a time; dropping
// it closes and deletes the copy. Blocking; any thread but the main one.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "restore/restore_file.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace palisor::restore {

inline constexpr std::uint64_t kMaxRestoreSourceBytes = 2'147'483'648ull;  // 2^31, accepted
inline constexpr std::size_t kHashChunk = 65'536;
inline constexpr std::string_view kRestoreStopped =
    "Palisor is closing, so the restore was stopped before your database was touched.";
inline constexpr int kStagingNameAttempts = 32;
inline constexpr std::string_view kStagingPrefix = ".palisor-restore-source-";

using Sha256Digest = std::array<std::uint8_t, 32>;

class RestoreStaging {
 public:
  RestoreStaging(fs::File handle, std::filesystem::path path, FileIdentity identity, std::uint64_t size,
                 Sha256Digest digest, fs::FsOps& fs);
  RestoreStaging(RestoreStaging&& other) noexcept;
  RestoreStaging& operator=(RestoreStaging&& other) noexcept;
  RestoreStaging(const RestoreStaging&) = delete;
  RestoreStaging& operator=(const RestoreStaging&) = delete;
  ~RestoreStaging() { drop(); }

  // Whether the read handle is still open.
  bool is_open() const { return handle_.is_open(); }
  // The read-only handle, open from staging until the staging is dropped.
  fs::File& handle() { return handle_; }
  const std::filesystem::path& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  std::uint64_t size() const { return size_; }
  const Sha256Digest& digest() const { return digest_; }
  fs::FsOps& files() const { return *fs_; }

  // Closes the handle and deletes the copy with its "-wal", "-shm" and "-journal" siblings,
  // ignoring every error; a second call does nothing.
  void drop();

 private:
  fs::File handle_;
  std::filesystem::path path_;  // empty once dropped
  FileIdentity identity_;
  std::uint64_t size_ = 0;
  Sha256Digest digest_{};
  fs::FsOps* fs_;
};

// Copies `source` into a new private staging file beside `live_db`; answers the staging or the
// first failure's text (kRestoreStopped once `stop` is asked), leaving no staging file behind.
std::expected<RestoreStaging, std::string> stage_restore_source(const std::filesystem::path& source,
                                                                const std::filesystem::path& live_db,
                                                                fs::FsOps& fs = fs::real_fs(),
                                                                const std::stop_token& stop = {});

// "Backup file is empty." for a staged size of 0.
std::expected<void, std::string> check_restore_source_size(std::uint64_t size);

// Whether the staged copy begins with the plain SQLite header "SQLite format 3\0" (a short file or
// a read error counts as not plain); "Restore staging file is closed" without an open handle.
std::expected<bool, std::string> staged_source_is_plain_sqlite(RestoreStaging& staging);

// Whether the staging path still names the staged file: "The private restore staging file changed
// unexpectedly." or the texts of open_restore_file.
std::expected<void, std::string> verify_staged_restore_unchanged(RestoreStaging& staging);

// Reads `source` from its start through a limit of expected_size + 1 bytes in 64 KiB chunks,
// writes each chunk to `target` (when given) and hashes it; answers the SHA-256, or "Failed to
// stage restore file: {}", "Restore source grew while it was being staged.", "Restore source
// was shortened while it was being staged." or, once `stop` is asked, kRestoreStopped.
std::expected<Sha256Digest, std::string> hashed_copy(fs::FsOps& fs, fs::File& source, fs::File* target,
                                                     std::uint64_t expected_size, const std::stop_token& stop = {});

}  // namespace palisor::restore

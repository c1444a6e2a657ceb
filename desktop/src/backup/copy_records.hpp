// The records, in the data folder, of the temporary copies that passphrase backups and snapshot
// exports make in users' folders ("<name>.<pid>.<n>.tmp"), so that a copy cut off by any end (a
// kill, a crash, a power cut) is removed by the next start. Each record is a file of its own in
// the folder "unfinished-copies", written and flushed before its copy is made, and locked
// (flock) by its writer for as long as the copy may exist: a record whose lock can be taken
// belongs to a writer that is gone (the lock goes with the process, and with its image when it
// starts again), so a copy still being written is never removed. Blocking; any thread.
#pragma once

#include "core/io_ports.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/lock/file_lock.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

namespace palisor::backup {

// The records' folder in the data folder.
inline constexpr std::string_view kCopyRecordsFolderName = "unfinished-copies";

// The records' folder of the data folder that `io` names, or the data folder's failure text.
std::expected<std::filesystem::path, std::string> copy_records_folder(const IoPorts& io);

// How long the start waits for its sweep of the records before it goes on without it.
inline constexpr std::chrono::milliseconds kStartSweepBound{1000};

// A record held by its copy's writer: its file, open and locked. Dropping it removes the record
// and then lets the lock go; the copy it names must be gone (renamed into place or removed) by then.
class CopyRecord {
 public:
  // Writes a record of the temporary file `name` in `folder` (an absolute path) into
  // `records_folder` (created when missing) and flushes it and the folder, locked from before it
  // can be seen.
  static fs::FsResult<CopyRecord> write(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                        const std::filesystem::path& folder, std::string_view name);

  CopyRecord(CopyRecord&& other) noexcept;
  CopyRecord& operator=(CopyRecord&&) = delete;
  CopyRecord(const CopyRecord&) = delete;
  CopyRecord& operator=(const CopyRecord&) = delete;
  ~CopyRecord();

  // Names another temporary file in the same folder in place of the first (its name was taken),
  // flushed before that file is made.
  fs::FsResult<void> rename_copy(std::string_view name);
  // The record's file.
  const std::filesystem::path& path() const { return path_; }

 private:
  CopyRecord(fs::FsOps& fs, fs::File file, std::filesystem::path path, std::filesystem::path folder)
      : fs_(&fs), file_(std::move(file)), path_(std::move(path)), folder_(std::move(folder)) {}
  fs::FsOps* fs_;
  fs::File file_;                // open and locked while the record lives
  std::filesystem::path path_;   // empty once moved from
  std::filesystem::path folder_; // the copy's folder
};

// What one sweep did.
struct CopySweep {
  std::size_t removed = 0;  // records whose copies are gone now, with the records
  std::size_t live = 0;     // records of writers that still run, left alone
  std::size_t kept = 0;     // records whose copies could not be removed now, kept for a later start
};

// Removes every copy whose record's writer is gone: the temporary file with its "-journal",
// "-wal" and "-shm" (regular files only, reached through the folder opened without following a
// link), then the record. Only names of temporary copies are ever removed, never the user's file
// of the destination's name. A record naming a folder that no longer exists is dropped; one whose
// folder or files cannot be reached now is kept.
CopySweep sweep_copy_records(fs::FsOps& fs, const std::filesystem::path& records_folder,
                             lock::LockOps& locks = lock::real_lock_ops());

// The same on a thread of its own, so that a removal that hangs (a destination that went away)
// holds no caller: the caller waits on the answer as long as it chooses to. `fs` must outlive the
// thread (the program's are static; a test waits for the answer).
std::shared_future<CopySweep> start_copy_sweep(fs::FsOps& fs, std::filesystem::path records_folder);

}  // namespace palisor::backup

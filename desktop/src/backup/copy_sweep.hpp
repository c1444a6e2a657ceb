// The start's sweep of the records of unfinished copies (backup/copy_records): a copy whose
// writer is gone is removed with its "-journal", "-wal" and "-shm", exactly the names its record
// gives, then the record. Nothing else is ever removed: not a name without the record's token
// (which no other record of the folder has, a live writer's included), not anything but a regular
// file, nothing through a link (the records folder and each copy's folder are opened without
// following one). Each folder is swept on a thread of its own, so folders that hang (dead network
// mounts) hold only their own records. Blocking; any thread.
#pragma once

#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/lock/file_lock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>

namespace palisor::backup {

// How long the start waits for its sweep of the records before it goes on without it.
inline constexpr std::chrono::milliseconds kStartSweepBound{1000};
// How long a record whose copy cannot be reached (its folder absent, on a stick that is out, or
// failing) is kept for a later start; an older one is dropped, its copy left where it is.
inline constexpr std::chrono::days kUnreachableCopyRecordAge{30};
// A record longer than this is none of ours (a record is a folder path and a name).
inline constexpr std::uint64_t kCopyRecordSizeLimit = 64 * 1024;
// Each folder is swept on a thread of its own, up to this many threads (the threads of one sweep
// never outnumber the distinct folders its records name); past that, folders wait for the first
// thread that is done. A folder that hangs holds its thread only.
inline constexpr std::size_t kCopySweepFolderThreads = 64;

// What one sweep did.
struct CopySweep {
  std::size_t removed = 0;  // records whose copies are gone now, with the records
  std::size_t live = 0;     // records of writers that still run, left alone
  std::size_t kept = 0;     // records whose copies could not be removed now, kept for a later start
  std::size_t dropped = 0;  // records removed without touching anything they name, each logged
  std::size_t left = 0;     // entries that are no record (other names, folders), left where they are, each logged
};

// Starts the sweep of `records_folder` (the data folder's kCopyRecordsFolderName) on threads of
// its own, judging records' ages at `now`; the answer comes once every folder is swept, which a
// folder that hangs may hold for ever: the caller waits on it as long as it chooses to. The
// threads hold `fs` and `locks` (the program's are never destroyed; a test waits for the answer)
// and nothing of the caller's else.
std::shared_future<CopySweep> start_copy_sweep(fs::FsOps& fs, std::filesystem::path records_folder,
                                               clock::WallTime now, lock::LockOps& locks = lock::real_lock_ops());

// The same, waiting for the answer.
CopySweep sweep_copy_records(fs::FsOps& fs, const std::filesystem::path& records_folder,
                             clock::WallTime now = std::chrono::system_clock::now(),
                             lock::LockOps& locks = lock::real_lock_ops());

}  // namespace palisor::backup

// Exclusive whole-file locks between processes: flock(LOCK_EX | LOCK_NB) on a descriptor opened
// close-on-exec, tried a fixed number of times on the injectable clock. The program uses them for
// its single-instance lock; tests substitute LockOps to make a try fail. Any thread; a FileLock is
// owned by one holder at a time.
#pragma once

#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace palisor::lock {

// A held lock: the open descriptor of the locked file. Dropping it closes the descriptor, which
// releases the lock.
class FileLock {
 public:
  explicit FileLock(fs::File file) : file_(std::move(file)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // The path the locked file was opened under.
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  fs::File file_;
};

// The lock primitive, behind an interface so tests can make a try fail.
class LockOps {
 public:
  virtual ~LockOps() = default;
  // One try to lock the whole file exclusively without waiting: true when the lock is held now,
  // false when another holder has it; any other failure is an error.
  virtual fs::FsResult<bool> try_lock_exclusive(const fs::File& file) = 0;
};

// flock(2) with LOCK_EX | LOCK_NB; EWOULDBLOCK means another holder.
LockOps& real_lock_ops();

// How often and how far apart take_file_lock tries.
struct LockTries {
  int count = 10;
  clock::Duration gap = std::chrono::milliseconds(300);  // waited after each failed try but the last
};

// Another holder kept the lock through every try.
struct HeldElsewhere {};

// What take_file_lock ends with: the lock, another holder, or the system's description of the
// failure that stopped it.
using LockOutcome = std::variant<FileLock, HeldElsewhere, std::string>;

// Opens `path` for reading and writing (created with mode 0600 when missing, never truncated, a
// symbolic link refused) and tries to lock it; waits `tries.gap` on `clock` between tries. The
// descriptor is closed again unless the outcome is the lock.
LockOutcome take_file_lock(const std::filesystem::path& path, clock::Clock& clock, LockTries tries = {},
                           fs::FsOps& files = fs::real_fs(), LockOps& locks = real_lock_ops());

// The same lock on a folder itself (opened O_DIRECTORY | O_CLOEXEC): unlike a file inside it, a
// folder in use cannot be deleted and re-created under another holder's feet.
LockOutcome take_folder_lock(const std::filesystem::path& folder, clock::Clock& clock, LockTries tries = {},
                             fs::FsOps& files = fs::real_fs(), LockOps& locks = real_lock_ops());

}  // namespace palisor::lock

/*
 * Opens a file or folder and tries a bounded number of times to take flock's exclusive lock on it.
 * The two entry points differ in how they open; the loop they share moves the open file into the
 * FileLock or lets it close.
 */
#include "platform/lock/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace palisor::lock {

namespace {

class FlockOps final : public LockOps {
 public:
  fs::FsResult<bool> try_lock_exclusive(const fs::File& file) override {
    for (;;) {
      if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return std::unexpected(fs::FsError::from_errno(errno));
    }
  }
};

}  // namespace

LockOps& real_lock_ops() {
  static auto* ops = new FlockOps();  // never destroyed, as real_fs()
  return *ops;
}

namespace {

// Tries to lock an open descriptor; the descriptor is closed unless the outcome is the lock.
LockOutcome lock_opened(fs::File file, clock::Clock& clock, LockTries tries, LockOps& locks) {
  // With the defaults, 10 tries have 9 waits of 300 ms between them, 2.7 s in all; a count of 0
  // makes no try and answers HeldElsewhere.
  for (int attempt = 1; attempt <= tries.count; ++attempt) {
    auto locked = locks.try_lock_exclusive(file);
    // An error ends the tries at once; only a lock held elsewhere is waited for.
    if (!locked) return locked.error().message;  // the descriptor closes with `file`
    if (*locked) return FileLock(std::move(file));
    if (attempt < tries.count) clock.sleep_for(tries.gap);
  }
  return HeldElsewhere{};
}

}  // namespace

LockOutcome take_file_lock(const std::filesystem::path& path, clock::Clock& clock, LockTries tries,
                           fs::FsOps& files, LockOps& locks) {
  fs::OpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  // The open comes before the lock, so truncating would wipe a file another process holds.
  options.truncate = false;
  options.follow_links = false;
  options.mode = 0600;
  auto file = files.open(path, options);
  if (!file) {
    if (file.error().error_number() == ELOOP) return path.string() + " is a symbolic link, which is not followed";
    return file.error().message;
  }
  return lock_opened(std::move(*file), clock, tries, locks);
}

LockOutcome take_folder_lock(const std::filesystem::path& folder, clock::Clock& clock, LockTries tries,
                             fs::FsOps& files, LockOps& locks) {
  fs::OpenOptions options;
  // flock needs no write access, so a folder, which cannot be opened for writing, can still be
  // locked exclusively.
  options.folder = true;
  auto file = files.open(folder, options);
  if (!file) return file.error().message;
  return lock_opened(std::move(*file), clock, tries, locks);
}

}  // namespace palisor::lock

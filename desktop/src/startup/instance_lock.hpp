// The single-instance lock: an exclusive lock on "instance.lock" in the data folder and one on the
// data folder itself (so deleting the lock file never lets a second copy in), held for the life of
// the program by DbState or RecoveryState, so that two copies never work on one database. Taken
// once by the set-up step on the main thread; the retries block it up to 2.7 s.
#pragma once

#include "db/state.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/lock/file_lock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::startup {

inline constexpr std::string_view kInstanceLockName = "instance.lock";

// What take_instance_lock ends with.
struct InstanceLockOutcome {
  db::InstanceLockHandle lock;       // the locks taken (empty when none); dropping it releases them
  bool held_elsewhere = false;       // another copy holds one of them throughout the tries
  std::optional<std::string> error;  // why a lock could not be taken otherwise
};

// Takes the lock on "instance.lock" of the existing data folder, then the lock on the folder,
// each with ten tries 300 ms apart on `clock`; stops at a lock another copy holds.
InstanceLockOutcome take_instance_lock(const std::filesystem::path& data_dir, clock::Clock& clock, fs::FsOps& files,
                                       lock::LockOps& locks);

}  // namespace palisor::startup

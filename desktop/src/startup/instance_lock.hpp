// The single-instance lock "instance.lock" in the data folder: an exclusive lock on the file, held
// for the life of the program by DbState or RecoveryState, so that two copies never work on one
// database. Taken once by the set-up step on the main thread; the retries block it up to 2.7 s.
#pragma once

#include "db/state.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/lock/file_lock.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::startup {

inline constexpr std::string_view kInstanceLockName = "instance.lock";

// The lock held (the handle keeps it), another copy holding it, or why it could not be taken.
using InstanceLockOutcome = std::variant<db::InstanceLockHandle, lock::HeldElsewhere, std::string>;

// Creates the data folder and takes the lock on its "instance.lock" with ten tries 300 ms apart
// on `clock`.
InstanceLockOutcome take_instance_lock(const std::filesystem::path& data_dir, clock::Clock& clock, fs::FsOps& files,
                                       lock::LockOps& locks);

}  // namespace palisor::startup

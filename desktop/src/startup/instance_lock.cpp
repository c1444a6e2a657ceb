#include "startup/instance_lock.hpp"

#include <fmt/format.h>

#include <memory>

namespace palisor::startup {

InstanceLockOutcome take_instance_lock(const std::filesystem::path& data_dir, clock::Clock& clock, fs::FsOps& files,
                                       lock::LockOps& locks) {
  if (auto created = files.create_folders(data_dir); !created) {
    return fmt::format("cannot create {}: {}", data_dir.string(), created.error().message);
  }
  lock::LockOutcome outcome = lock::take_file_lock(data_dir / kInstanceLockName, clock, lock::LockTries{}, files, locks);
  if (auto* held = std::get_if<lock::FileLock>(&outcome)) {
    return db::InstanceLockHandle(std::make_shared<lock::FileLock>(std::move(*held)));
  }
  if (std::holds_alternative<lock::HeldElsewhere>(outcome)) return lock::HeldElsewhere{};
  return std::get<std::string>(std::move(outcome));
}

}  // namespace palisor::startup

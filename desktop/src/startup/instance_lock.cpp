/*
 * Takes two locks in a row and folds their results into one outcome: a lock goes into its slot,
 * one held by another copy ends the attempt, and other failures are collected as text.
 */
#include "startup/instance_lock.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <vector>

namespace palisor::startup {

InstanceLockOutcome take_instance_lock(const std::filesystem::path& data_dir, clock::Clock& clock, fs::FsOps& files,
                                       lock::LockOps& locks) {
  struct Held {
    std::optional<lock::FileLock> file;
    std::optional<lock::FileLock> folder;
  };
  auto held = std::make_shared<Held>();
  InstanceLockOutcome outcome;
  std::vector<std::string> errors;
  const auto take = [&](lock::LockOutcome taken, std::optional<lock::FileLock>& slot) {
    if (auto* taken_lock = std::get_if<lock::FileLock>(&taken)) {
      slot = std::move(*taken_lock);
    } else if (std::holds_alternative<lock::HeldElsewhere>(taken)) {
      outcome.held_elsewhere = true;
    } else {
      errors.push_back(std::get<std::string>(std::move(taken)));
    }
  };
  take(lock::take_file_lock(data_dir / kInstanceLockName, clock, lock::LockTries{}, files, locks), held->file);
  if (outcome.held_elsewhere) return outcome;
  take(lock::take_folder_lock(data_dir, clock, lock::LockTries{}, files, locks), held->folder);
  // `held` goes out of scope on this return, which releases a file lock already taken.
  if (outcome.held_elsewhere) return outcome;
  if (!errors.empty()) outcome.error = fmt::format("{}", fmt::join(errors, "; "));
  // One lock is enough: if the file lock fails and the folder lock succeeds, `lock` and `error`
  // are both set.
  if (held->file || held->folder) outcome.lock = std::move(held);
  return outcome;
}

}  // namespace palisor::startup

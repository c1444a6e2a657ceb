/*
 * Parks one matching call on a condition variable, which also signals its arrival to the test,
 * then forwards it with the mutex dropped.
 */
#include "holding_fs.hpp"

#include <fnmatch.h>

namespace palisor::models::testing {

void HoldingFs::hold(fs::FsOp op, std::string pattern) {
  std::lock_guard lock(mutex_);
  hold_ = Hold{op, std::move(pattern)};
  // A release left over from an earlier round would let the next held call straight through.
  released_ = false;
}

bool HoldingFs::wait_until_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return holding_; });
}

void HoldingFs::release() {
  std::lock_guard lock(mutex_);
  hold_.reset();
  released_ = true;
  changed_.notify_all();
}

void HoldingFs::pass(fs::FsOp op, const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  // With no flags, `*` also matches slashes, so "*.gguf.part" fits a full path.
  if (!hold_ || hold_->op != op || ::fnmatch(hold_->pattern.c_str(), path.c_str(), 0) != 0) return;
  // Disarmed before the wait gives up the mutex, so a second matching call passes.
  hold_.reset();
  holding_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
  holding_ = false;
}

fs::FsResult<void> HoldingFs::sync_file(fs::File& file) {
  pass(fs::FsOp::SyncFile, file.path());
  return inner_.sync_file(file);
}

fs::FsResult<std::size_t> HoldingFs::read_at(fs::File& file, std::uint64_t offset, std::span<char> buffer) {
  pass(fs::FsOp::ReadAt, file.path());
  return inner_.read_at(file, offset, buffer);
}

}  // namespace palisor::models::testing

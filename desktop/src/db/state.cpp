#include "db/state.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace palisor::db {

DbState::DbState(std::filesystem::path main_path, Connection main, Connection demo, InstanceLockHandle instance_lock)
    : instance_lock_(std::move(instance_lock)),
      holds_instance_lock_(instance_lock_ != nullptr),
      main_path_(std::move(main_path)),
      main_(std::move(main)),
      demo_(std::move(demo)) {}

std::optional<std::string> DbState::unavailability_reason() const {
  std::lock_guard lock(reason_lock_);
  return reason_;
}

void DbState::set_unavailability_reason(std::string reason) {
  std::lock_guard lock(reason_lock_);
  reason_ = std::move(reason);
}

void DbState::clear_unavailability_reason() {
  std::lock_guard lock(reason_lock_);
  reason_.reset();
}

bool DbState::close_for_good() {
  if (closed_main_) return true;
  // No backup work starts from now on; one that holds its turn may still reach the file itself.
  backup_turns_->close();
  auto free_now = std::make_shared<std::atomic<bool>>(false);
  backup_turns_->when_released([free_now] { free_now->store(true); });
  if (!free_now->load()) return false;
  std::unique_lock restore(restore_lock_, std::try_to_lock);
  if (!restore.owns_lock()) return false;
  auto main = main_.try_lock();
  if (!main) return false;
  auto demo = demo_.try_lock();
  if (!demo) return false;
  // A close that fails leaves its connection open (a statement still held): nothing is let go then.
  if (!(*main)->close() || !(*demo)->close()) return false;
  closed_restore_ = std::move(restore);
  closed_main_.emplace(std::move(*main));
  closed_demo_.emplace(std::move(*demo));
  return true;
}

std::expected<ConnectionGuard, DbCommandError> select_connection(DbState& state, bool is_demo) {
  if (is_demo) {
    auto guard = state.demo_connection().lock();
    if (!guard) return std::unexpected(lock_poisoned_error());
    return std::move(*guard);
  }
  // The reason is read before waiting, so a database already marked unusable is refused at once…
  if (auto reason = state.unavailability_reason()) {
    return std::unexpected(DbCommandError{DbCommandError::Code::Unavailable, std::move(*reason)});
  }
  auto guard = state.main_connection().lock();
  if (!guard) return std::unexpected(lock_poisoned_error());
  // …and again once the lock is held: a restore that failed while this caller waited left it set.
  if (auto reason = state.unavailability_reason()) {
    return std::unexpected(DbCommandError{DbCommandError::Code::Unavailable, std::move(*reason)});
  }
  return std::move(*guard);
}

bool holds_instance_lock(const AppHandle& app) {
  const auto state = app.try_state<DbState>();
  return state && state->holds_instance_lock();
}

}  // namespace palisor::db

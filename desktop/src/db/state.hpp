// DbState: the program's two open databases (main and demonstration), each behind its own lock,
// with the main database's unavailability reason, the restore lock and the backup work's turns.
// One per process, registered as a managed state object after a successful start; any thread may
// select a connection at any time. Lock order: the reason lock is never held while waiting for the
// main connection; restore lock before the main connection's lock.
#pragma once

#include "core/app_handle.hpp"
#include "core/poisonable.hpp"
#include "core/turn_queue.hpp"
#include "db/command_error.hpp"
#include "db/connection.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::db {

// The open handle of the single-instance lock file: held, never read, so the lock lasts as long
// as the state. Any owner type fits.
using InstanceLockHandle = std::shared_ptr<void>;

// A connection held for one command's whole run; releases the connection's lock when dropped.
using ConnectionGuard = Poisonable<Connection>::Guard;

class DbState {
 public:
  static constexpr std::string_view state_name = "DbState";

  DbState(std::filesystem::path main_path, Connection main, Connection demo, InstanceLockHandle instance_lock = {});
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // Path of the main database file ("palisor.db" in the application data folder).
  const std::filesystem::path& main_path() const { return main_path_; }

  // The main connection behind its lock; only the restore operations replace it, under that lock.
  Poisonable<Connection>& main_connection() { return main_; }
  // The demonstration connection behind its lock.
  Poisonable<Connection>& demo_connection() { return demo_; }

  // The reason that marks the main database unusable, if one is set (a copy, taken under the
  // reason's lock).
  std::optional<std::string> unavailability_reason() const;
  // Marks the main database unusable with a user-facing sentence (restore operations only).
  void set_unavailability_reason(std::string reason);
  // Clears the mark once a reopened connection is in the main slot (restore operations only).
  void clear_unavailability_reason();

  // Held by the restore operations for the whole time they replace the main database file.
  std::mutex& restore_lock() { return restore_lock_; }
  // The turns of the backup work: passphrase backups, the manual snapshot and the restores wait in
  // it in the order they asked (snapshots/backup_turns.hpp); the automatic backup only tries it.
  const std::shared_ptr<TurnQueue>& backup_turns() const { return backup_turns_; }

  // For an end that leaves jobs running: when no backup work holds its turn and neither connection
  // nor the restore lock is held, closes both connections and keeps their locks and the restore
  // lock taken from then on, so nothing of this process reaches the databases again, and answers
  // true; otherwise (or when a close fails) changes nothing it cannot keep and answers false.
  bool close_for_good();
  // Lets the instance lock go; only once close_for_good() answered true (main thread).
  void release_instance_lock() {
    holds_instance_lock_.store(false);
    instance_lock_.reset();
  }
  // Whether this state holds the data folder's instance lock (a start that could not take it runs
  // without one); false once it was let go. Any thread.
  bool holds_instance_lock() const { return holds_instance_lock_.load(); }

 private:
  InstanceLockHandle instance_lock_;  // kept alive with the state
  std::atomic<bool> holds_instance_lock_;
  const std::filesystem::path main_path_;
  Poisonable<Connection> main_;
  Poisonable<Connection> demo_;
  mutable std::mutex reason_lock_;  // a plain mutex: a failed holder leaves the reason usable
  std::optional<std::string> reason_;
  std::mutex restore_lock_;
  const std::shared_ptr<TurnQueue> backup_turns_ = TurnQueue::make();
  // Taken by close_for_good() and kept; declared after what they lock, so they go first.
  std::unique_lock<std::mutex> closed_restore_;
  std::optional<ConnectionGuard> closed_main_;
  std::optional<ConnectionGuard> closed_demo_;
};

// The held connection that `is_demo` names: the demonstration connection when true, else the main
// one. Fails with Unavailable while the main database is marked unavailable (checked before and
// after waiting for its lock) and with LockPoisoned for a poisoned connection lock.
std::expected<ConnectionGuard, DbCommandError> select_connection(DbState& state, bool is_demo);

// Whether this program's registered DbState holds the data folder's instance lock: false before a
// database is open (a start in the recovery window), for a start that could not take the lock,
// and once it was let go. The holder's work (the sweeps of leftovers) asks it. Any thread.
bool holds_instance_lock(const AppHandle& app);

}  // namespace palisor::db

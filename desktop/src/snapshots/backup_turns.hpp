// The turns of DbState's backup lock for the commands that wait for it (the passphrase backup and
// the manual snapshot): a command waiting for its turn is a place in a queue, not a pool thread.
// Turns are given in the order they were asked for. The turn's holder also holds the backup lock
// itself; while a restore or the daily backup holds that lock, the next turn asks for it again on
// the runtime's timer instead of blocking a thread. A call still waiting when the program's stop
// comes leaves the queue and gets its `stopped` at once. Any thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "db/state.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace palisor::snapshots {

// How often a turn asks again for a backup lock that a restore or the daily backup holds.
inline constexpr clock::Duration kBackupLockRetry = std::chrono::milliseconds(50);

class BackupTurns : public std::enable_shared_from_this<BackupTurns> {
 public:
  explicit BackupTurns(std::shared_ptr<db::DbState> state) : state_(std::move(state)) {}

  // What a call brings to the queue. `run` runs on `pool` of the app's runtime (the job named
  // `label`) holding the turn and the backup lock, both released when it returns. `stopped` runs
  // instead when the program's stop comes before the turn, or the runtime refuses the job.
  struct Call {
    AppHandle app;
    Pool pool = Pool::Worker;
    std::string label;
    std::function<void()> run;
    std::function<void()> stopped;
  };
  void take_turn(Call call);

  struct Waiter;

 private:
  void admit(const std::shared_ptr<Waiter>& waiter);
  void hand_on();
  void stop_waiting(const std::shared_ptr<Waiter>& waiter);

  std::shared_ptr<db::DbState> state_;
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// The queue of this state's backup lock (one per state while anybody uses it).
std::shared_ptr<BackupTurns> backup_turns(const std::shared_ptr<db::DbState>& state);

}  // namespace palisor::snapshots

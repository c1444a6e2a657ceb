#include "snapshots/backup_turns.hpp"

#include <utility>

namespace palisor::snapshots {

void take_backup_turn(const db::DbState& state, BackupTurn call) {
  auto queued = std::make_shared<BackupTurn>(std::move(call));
  const auto stop = [queued] {
    if (auto stopped = std::move(queued->stopped)) stopped();
  };
  // The program's stop closes the queue: the calls waiting then, and every later one, get their
  // `stopped` at once.
  state.backup_turns()->close_at_stop(queued->app.runtime());
  (void)state.backup_turns()->acquire(
      [queued, stop](TurnQueue::Permit permit) {
        Runtime& runtime = queued->app.runtime();
        auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
        auto job = [queued, held] {
          auto run = std::move(queued->run);
          queued->stopped = nullptr;
          run();
          held->release();
        };
        const bool spawned =
            queued->pool == Pool::Blocking ? runtime.spawn_blocking(job, queued->label) : runtime.spawn(job, queued->label);
        if (spawned) return;
        held->release();  // the runtime is shutting down
        stop();
      },
      [stop](Refusal) { stop(); });
}

}  // namespace palisor::snapshots

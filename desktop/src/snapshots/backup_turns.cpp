#include "snapshots/backup_turns.hpp"

#include <optional>
#include <stop_token>
#include <utility>

namespace palisor::snapshots {
namespace {

// One call between its place in the queue and its end; until then its runtime's stop takes it
// out of the queue.
struct QueuedTurn {
  explicit QueuedTurn(BackupTurn taken) : call(std::move(taken)) {}
  BackupTurn call;
  TurnQueue::Ticket ticket;
  std::optional<std::stop_callback<std::function<void()>>> leave_at_stop;

  void stop() {
    if (auto stopped = std::move(call.stopped)) stopped();
  }
};

}  // namespace

void take_backup_turn(const db::DbState& state, BackupTurn call) {
  auto queued = std::make_shared<QueuedTurn>(std::move(call));
  queued->ticket = state.backup_turns()->acquire(
      [queued](TurnQueue::Permit permit) {
        Runtime& runtime = queued->call.app.runtime();
        if (runtime.stop_requested()) {
          permit.release();
          return queued->stop();
        }
        auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
        auto job = [queued, held] {
          auto run = std::move(queued->call.run);
          queued->call.stopped = nullptr;
          run();
          held->release();
        };
        const bool spawned = queued->call.pool == Pool::Blocking ? runtime.spawn_blocking(job, queued->call.label)
                                                                 : runtime.spawn(job, queued->call.label);
        if (spawned) return;
        held->release();  // the runtime is shutting down
        queued->stop();
      },
      [queued](Refusal) { queued->stop(); });
  // Runs at once, here, when the stop has been asked already.
  queued->leave_at_stop.emplace(queued->call.app.runtime().stop_token(),
                                [weak = std::weak_ptr<QueuedTurn>(queued)] {
                                  if (const auto leaving = weak.lock()) (void)leaving->ticket.cancel();
                                });
}

}  // namespace palisor::snapshots

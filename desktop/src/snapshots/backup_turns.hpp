// The backup work's turns of DbState's backup queue (db/state.hpp): the passphrase backup, the
// manual snapshot and the restores each wait there for their turn in the order they asked, holding
// no thread, and run on a pool once it comes; the automatic backup only tries the queue. The
// program's stop closes the queue: a call still waiting then gets its `stopped` at once, as does
// one asked after the stop. Any thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "db/state.hpp"

#include <functional>
#include <memory>
#include <string>

namespace palisor::snapshots {

// What a call brings to the queue. `run` runs on `pool` of the app's runtime (the job named
// `label`) holding the turn, which goes on when it returns. `stopped` runs instead when the
// program's stop comes before the turn, or the runtime refuses the job.
struct BackupTurn {
  AppHandle app;
  Pool pool = Pool::Worker;
  std::string label;
  std::function<void()> run;
  std::function<void()> stopped;
};

// Queues `call` for `state`'s backup turns.
void take_backup_turn(const db::DbState& state, BackupTurn call);

}  // namespace palisor::snapshots

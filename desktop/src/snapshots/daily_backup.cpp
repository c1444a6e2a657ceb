/*
 * Decides whether an automatic backup is owed and, if so, carries one snapshot through creation,
 * validation, recording and pruning. A tick finds the data folder, loads the saved state and stops
 * there unless the backup is due. The work then runs under a turn of the backup queue, which is
 * tried once and not waited for. Failures go through one recorder that writes the in-process
 * fallback before the state file, and a recorded failure makes the next due check answer yes. A
 * busy queue or a closing program is only logged, so the state stays as it was.
 */
#include "snapshots/daily_backup.hpp"
#include "platform/text/utf8.hpp"

#include "core/app_identity.hpp"
#include "db/snapshot_names.hpp"
#include "db/state.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/pruning.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/state_file.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>

namespace palisor::snapshots {
namespace {

constexpr std::string_view kNoDbStateReason =
    "Palisor could not access the database backup service. Restart Palisor; if this continues, contact support.";

// Not a failure of the backup: it is still due, and the next start makes it.
constexpr std::string_view kDailyBackupStoppedLine = "stopped — Palisor is closing; the snapshot is made at the next start";

void line(std::string_view text) { write_stderr_line(fmt::format("[snapshots] tick: {}", text)); }

// Everything after the due check: make, check, record and rotate one daily snapshot.
void run_daily_backup(const AppHandle& app, const std::filesystem::path& data_dir, const SnapshotIo& io) {
  // Keeps the last success time as it is: the recorded failure alone makes the backup due again,
  // whatever that time says.
  auto record = [&](std::string_view reason) {
    record_automatic_backup_failure(data_dir, reason, LastDailyOverride::keep(), io);
  };

  const std::shared_ptr<db::DbState> state = app.try_state<db::DbState>();
  if (!state) {
    record(kNoDbStateReason);
    line("skipping — DbState is not managed (this should be impossible)");
    // The turn is a local of this function, so it is held through validation, the state update and
    // pruning, and is given up on whichever return is taken.
    return;
  }
  // Never waits: a passphrase backup, manual snapshot or restore in its turn (or waiting for one)
  // makes this tick skip.
  const auto backup_turn = state->backup_turns()->try_acquire();
  // Asked only after the try has failed, to tell a closing program from a queue that is merely
  // busy. Neither case records a failure.
  if (!backup_turn && state->backup_turns()->closed()) {
    line(kDailyBackupStoppedLine);  // the program's stop has closed the queue
    return;
  }
  if (!backup_turn) {
    line("skipping — a restore is in progress, will retry next tick");
    return;
  }
  if (const auto reason = state->unavailability_reason()) {
    record(fmt::format("Palisor could not read the database for an automatic backup: {}", *reason));
    line(fmt::format("skipping — database handle unusable: {}", *reason));
    return;
  }
  const std::filesystem::path live_db = state->main_path();

  auto folder = ensure_snapshots_dir(io);
  if (!folder) {
    record(fmt::format("Palisor could not open the automatic-backup folder: {}", folder.error()));
    line(fmt::format("no snapshots dir: {}", folder.error()));
    return;
  }
  const SnapshotOutcome outcome =
      create_snapshot(live_db, *folder, db::SnapshotKind::daily(), io, app.runtime().stop_token());
  if (outcome.kind == SnapshotOutcome::Kind::Stopped) {
    line(kDailyBackupStoppedLine);
    return;
  }
  // DurabilityUnconfirmed lands here too: the file stays in the folder, but the run counts as
  // failed, and its path appears in the recorded reason.
  if (outcome.kind != SnapshotOutcome::Kind::Published) {
    const std::string reason = snapshot_outcome_text(outcome);
    record(reason);
    line(fmt::format("snapshot failed: {}", reason));
    return;
  }
  const std::filesystem::path& snapshot = outcome.path;
  if (!utf8::is_valid(snapshot.string())) {
    const std::string shown = db::path_display_text(snapshot);
    record(fmt::format("The automatic backup was written to {}, but its path could not be read, so the backup could "
                       "not be verified.",
                       shown));
    line(fmt::format("snapshot written to a non-UTF-8 path ({}); it could not be validated, so it is being LEFT IN "
                     "PLACE rather than deleted",
                     shown));
    return;
  }
  if (auto valid = validate_backup_file(snapshot, io.fs); !valid) {
    const std::string reason = remove_invalid_snapshot(snapshot, valid.error(), io.fs);
    record(reason);
    line(fmt::format("new snapshot failed validation: {}", reason));
    return;
  }

  // Read before the update below, so that the failure branch can still name the success time that
  // held before this run.
  const std::optional<std::uint64_t> previous = load_snapshot_state_with_fallback(data_dir, io.fs).last_daily_unix;
  // Taken after the copy and its validation, so the next interval counts from the end of this run,
  // not from the start of the tick.
  const std::uint64_t now = now_unix_secs(io.clock);
  auto saved = update_snapshot_state(
      data_dir,
      [now](SnapshotState& s) {
        s.last_daily_unix = now;
        s.automatic_backup_failure.reset();
        s.unprotected_migration_version.reset();
      },
      io);
  if (!saved) {
    // Puts back the earlier success time, or none if there was none, so this run does not count as
    // a recorded success. More daily snapshots are kept in this case, 10 instead of 7.
    record_automatic_backup_failure(
        data_dir,
        fmt::format("The automatic backup was saved, but Palisor could not record its scheduler state: {}",
                    saved.error()),
        previous ? LastDailyOverride::at(*previous) : LastDailyOverride::none(), io);
    if (auto pruned = prune_daily_snapshots(*folder, kKeepAfterUnrecordedSuccess, io.fs, snapshot); !pruned) {
      line(fmt::format("failure-path daily prune could not run: {}", pruned.error()));
    }
    line(fmt::format("could not record last_daily_unix: {}", saved.error()));
    return;
  }
  // Failures are filed under the data folder, or under the empty path when that folder could not
  // be resolved. A success has to clear both, or an old failure would outlive it.
  forget_automatic_backup_fallback(data_dir);
  forget_automatic_backup_fallback(std::filesystem::path());
  if (auto pruned = prune_daily_snapshots(*folder, kKeepAfterRecordedSuccess, io.fs, snapshot); !pruned) {
    line(fmt::format("rotation maintenance failed after a successful snapshot at {}: {}", snapshot.string(),
                     pruned.error()));
  }
}

}  // namespace

// Switching the scheduler off outranks everything, even a recorded failure. Otherwise a failure or
// a missing success time makes the backup due at once. With a last success at 1000, 87,399 is not
// yet due and 87,400 is. A clock set back to 999 is due as well, and testing that first keeps the
// unsigned subtraction from wrapping.
bool automatic_backup_due(const SnapshotState& state, std::uint64_t now) {
  if (state.scheduler_enabled == false) return false;
  if (state.automatic_backup_failure || !state.last_daily_unix) return true;
  const std::uint64_t last = *state.last_daily_unix;
  return now < last || now - last >= kDailyInterval;
}

void automatic_backup_tick(const AppHandle& app) {
  automatic_backup_tick(app, SnapshotIo{fs::real_fs(), app.runtime().clock(), fs::process_environment()});
}

void automatic_backup_tick(const AppHandle& app, const SnapshotIo& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) {
    // With no folder there is no state file to write, so this failure reaches only the fallback
    // and stderr.
    record_automatic_backup_failure(std::nullopt,
                                    fmt::format("Palisor could not access its backup settings: {}", data_dir.error()),
                                    LastDailyOverride::keep(), io);
    return;
  }
  const SnapshotState state = load_snapshot_state_with_fallback(*data_dir, io.fs);
  if (!automatic_backup_due(state, now_unix_secs(io.clock))) return;
  run_daily_backup(app, *data_dir, io);
}

void record_automatic_backup_failure(const std::optional<std::filesystem::path>& folder, std::string_view reason,
                                     LastDailyOverride last_daily, const SnapshotIo& io) {
  const std::uint64_t now = now_unix_secs(io.clock);
  const AutomaticBackupFailure failure{fmt::format("{}-{}-{}", now, process_id_text(), next_process_counter()), now,
                                       std::string(reason)};
  // Comes before the state file is touched, so the failure is already held in this process if the
  // save below fails.
  record_automatic_backup_fallback(folder, failure, last_daily);
  if (!folder) {
    line(fmt::format(
        "automatic-backup failure is visible only in this process because the app data directory could not be "
        "resolved: {}",
        reason));
    return;
  }
  auto saved = update_snapshot_state(
      *folder,
      [&](SnapshotState& s) {
        // Applied in the same update as the failure, so the success time and the failure are
        // handed over for saving together.
        switch (last_daily.kind) {
          case LastDailyOverride::Kind::Keep: break;
          case LastDailyOverride::Kind::None: s.last_daily_unix.reset(); break;
          case LastDailyOverride::Kind::Time: s.last_daily_unix = last_daily.time; break;
        }
        s.automatic_backup_failure = failure;
      },
      io);
  if (!saved) {
    line(fmt::format("COULD NOT DURABLY PUBLISH automatic-backup failure; Settings will use the current-process "
                     "fallback: {}; original failure: {}",
                     saved.error(), reason));
  }
}

}  // namespace palisor::snapshots

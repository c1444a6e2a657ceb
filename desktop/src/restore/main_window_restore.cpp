#include "restore/main_window_restore.hpp"

#include "core/app_identity.hpp"
#include "core/logging.hpp"
#include "db/custody.hpp"
#include "restore/engine.hpp"
#include "restore/outcomes.hpp"
#include "restore/preview.hpp"
#include "restore/staging.hpp"
#include "snapshots/backup_turns.hpp"
#include "snapshots/snapshot_commands.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/state_file.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::restore {
namespace {

// The reason data commands on the main database are refused with while a restore replaces it.
constexpr std::string_view kInstallingReason =
    "Palisor is replacing your database with the backup you chose. Your records are back as soon as the restore ends.";

// Marks the main database unusable with `reason`, releases the slot and tells every window.
std::string leave_unavailable(const AppHandle& app, db::DbState& state, db::ConnectionGuard& slot, std::string reason) {
  set_unavailable_reason(state, reason);
  { db::ConnectionGuard released = std::move(slot); }
  emit_db_unavailable(app, reason);
  return reason;
}

// The live database as the restore left it in the slot: `connection` when it is still open, else
// the file reopened; the mark is cleared once a usable connection is in, and set to the failure
// (with "db-unavailable") when none can be opened. Answers the restore's message.
std::string settle_untouched(const AppHandle& app, db::DbState& state, db::ConnectionGuard& slot,
                             db::Connection connection, std::string message, const IoPorts& io) {
  if (!connection.is_open()) {
    auto reopened = db::open_keyed_connection(state.main_path(), db::OpenMode::Live, db::KeySource::installed(), io.fs);
    if (!reopened) {
      return leave_unavailable(app, state, slot,
                               stopped_reopen_failed_message(message, db::wrap_open_error(reopened.error(), state.main_path())));
    }
    connection = std::move(*reopened);
  }
  *slot = std::move(connection);
  clear_unavailable_reason(state);
  return message;
}

// Installs the taken restore over the main database of `state`, in its backup turn; answers the
// failure text. `after` runs once a restore succeeded, before "db-restored" is emitted.
std::expected<void, std::string> install_taken_restore(const AppHandle& app, db::DbState& state, TakenRestore taken,
                                                       const IoPorts& io, const std::function<void()>& after) {
  // An exit stops the restore at its copies and its safety snapshot, before the live database is
  // touched; the swap itself is not stopped.
  const std::stop_token stop = app.runtime().stop_token();
  auto snapshots_dir = snapshots::ensure_snapshots_dir(io);
  if (!snapshots_dir) return std::unexpected(std::move(snapshots_dir.error()));
  const db::SecretText* passphrase = taken.key.kind == PendingKey::Kind::Passphrase ? &taken.key.passphrase : nullptr;

  // The expensive half (copy, migrations, checks) runs while the live database stays in use.
  auto prepared = prepare_restore(state.main_path(), taken.staging, passphrase, io, stop);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // From here on data commands on the main database are refused at once instead of waiting. The
  // commands that already hold its connection finish first, so the safety snapshot holds every
  // change; nobody writes to the database after that.
  const std::lock_guard<std::mutex> restore_guard(state.restore_lock());
  set_unavailable_reason(state, std::string(kInstallingReason));
  emit_db_unavailable(app, kInstallingReason);
  {
    auto drained = state.main_connection().lock();
    if (!drained) {
      clear_unavailable_reason(state);
      return std::unexpected(std::string(drained.error().text()));
    }
  }
  auto snapshot = take_pre_restore_snapshot(state.main_path(), *snapshots_dir, io, stop);
  if (!snapshot) {
    clear_unavailable_reason(state);
    return std::unexpected(std::move(snapshot.error()));
  }

  // The main connection's lock is held only while the files are swapped.
  auto slot = state.main_connection().lock();
  if (!slot) {
    clear_unavailable_reason(state);
    return std::unexpected(std::string(slot.error().text()));
  }
  sqlite3* placeholder_handle = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &placeholder_handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  db::Connection placeholder(placeholder_handle);
  if (rc != SQLITE_OK) {
    clear_unavailable_reason(state);
    return std::unexpected(fmt::format("Failed to prepare the restore: {}", db::SqlError::from_sqlite(placeholder_handle, rc).message));
  }
  db::Connection live = std::exchange(**slot, std::move(placeholder));

  auto restored = install_prepared_restore(std::move(live), std::move(*prepared), state.main_path(), *snapshot, io);
  if (restored) {
    **slot = std::move(*restored);
    clear_unavailable_reason(state);
    { db::ConnectionGuard released = std::move(*slot); }
    if (after) after();
    if (auto sent = app.emit("db-restored", OrderedJson(nullptr)); !sent) {
      logging::warn("palisor_lib::db::backup", "the event db-restored was not sent: {}", sent.error());
    }
    return {};
  }
  PerformRestoreError& error = restored.error();
  switch (error.kind) {
    case PerformRestoreError::Kind::NotStarted:
    case PerformRestoreError::Kind::Stopped:
      return std::unexpected(settle_untouched(app, state, *slot, std::move(error.live), std::move(error.message), io));
    case PerformRestoreError::Kind::Installed:
      return std::unexpected(leave_unavailable(
          app, state, *slot,
          restore_completed_message(state.main_path(), error.snapshot, error.message, error.durability_unconfirmed)));
  }
  return std::unexpected(std::move(error.message));
}

}  // namespace

void restore_in_turn(const AppHandle& app, std::shared_ptr<db::DbState> state,
                     std::function<std::expected<RestoreRequest, std::string>()> prepare, IoPorts io,
                     RestoreDone done, std::string label) {
  auto shared_done = std::make_shared<RestoreDone>(std::move(done));
  auto checks = [app, state, prepare = std::move(prepare), io, shared_done, label] {
    auto prepared = prepare();
    if (prepared) {
      if (auto same = verify_staged_restore_contents(prepared->taken.staging, app.runtime().stop_token()); !same) {
        prepared = std::unexpected(std::move(same.error()));
      }
    }
    if (!prepared) return (*shared_done)(std::unexpected(std::move(prepared.error())));
    auto request = std::make_shared<RestoreRequest>(std::move(*prepared));
    snapshots::take_backup_turn(*state, snapshots::BackupTurn{
        .app = app,
        .pool = Pool::Blocking,
        .label = label,
        .run =
            [app, state, io, shared_done, request] {
              (*shared_done)(install_taken_restore(app, *state, std::move(request->taken), io, request->after));
            },
        .stopped = [shared_done] { (*shared_done)(std::unexpected(std::string(kRestoreStopped))); },
    });
  };
  if (!app.runtime().spawn_blocking(std::move(checks), std::move(label))) {
    (*shared_done)(std::unexpected(std::string(kRestoreStopped)));
  }
}

std::expected<RestoreRequest, std::string> prepare_managed_snapshot_restore(const AppHandle& app, db::DbState& state,
                                                                            const std::string& file_name,
                                                                            const IoPorts& io) {
  if (auto name_ok = snapshots::check_snapshot_file_name(file_name); !name_ok) {
    return std::unexpected(std::move(name_ok.error()));
  }
  auto folder = snapshots::ensure_snapshots_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto staging = stage_restore_source(*folder / file_name, state.main_path(), io.fs, app.runtime().stop_token());
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto size_ok = check_restore_source_size(staging->size()); !size_ok) {
    return std::unexpected(std::move(size_ok.error()));
  }
  auto plain = staged_source_is_plain_sqlite(*staging);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (*plain) {
    return std::unexpected(
        "This backup was made by a version of Palisor that did not encrypt its records, so it cannot be restored. "
        "Contact support for help converting it safely.");
  }
  std::int64_t version = 0;
  {
    auto opened = open_staged_source(staging->path(), nullptr);
    if (!opened) return std::unexpected(fmt::format("Cannot open database: {}", db::open_error_message(opened.error())));
    auto contents = snapshots::check_backup_contents(*opened);
    if (!contents) return std::unexpected(std::move(contents.error()));
    version = contents->schema_version;
  }
  bool clear_alert = false;
  if (const auto alert = snapshots::load_snapshot_state(*data_dir, io.fs).migration_alert;
      alert && version < alert->to_version) {
    if (alert->app_latest_migration > 56) {
      return std::unexpected(
          "This backup is from before a data upgrade that lost records. Restoring it now would re-run that upgrade and "
          "lose them again. The backup is safe \u2014 install the update that fixes this, then restore. You can export "
          "a copy in the meantime.");
    }
    clear_alert = true;
  }
  auto after = [clear_alert, data_dir = *data_dir, &fs = io.fs] {
    if (!clear_alert) return;
    const snapshots::SnapshotStateGuard guard = snapshots::lock_snapshot_state();
    snapshots::SnapshotState current = snapshots::load_snapshot_state(data_dir, fs);
    current.migration_alert.reset();
    if (auto saved = snapshots::save_snapshot_state(data_dir, current, fs); !saved) {
      write_stderr_line(fmt::format("[snapshots] could not clear the migration alert after a successful restore: {}", saved.error()));
    }
  };
  return RestoreRequest{TakenRestore{std::move(*staging), PendingKey::computer_key()}, std::move(after)};
}

}  // namespace palisor::restore

/*
 * Replaces a database that would not open with a previewed backup and carries the start through to
 * the main window. confirm_recovery_restore admits one restore at a time and turns an exception
 * into an answer, run_recovery_restore collects the folders and the state, and RecoveryRestore
 * does the work. That work checks the backup, builds a candidate, copies the current files aside,
 * stores a new key if one is needed, swaps the file and opens it. The order matters because each
 * failure tells the user whether the live file was touched. RecoveryState carries the instance
 * lock, the current failure and the retry flag between attempts.
 */
#include "startup/recovery_restore.hpp"

#include "core/app_identity.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"
#include "db/key_slot.hpp"
#include "db/keychain.hpp"
#include "db/set_aside.hpp"
#include "db/snapshot_names.hpp"
#include "restore/engine.hpp"
#include "restore/install.hpp"
#include "restore/pending_restore.hpp"
#include "restore/replacement_key.hpp"
#include "startup/finish_setup.hpp"
#include "startup/open_database.hpp"
#include "startup/recovery_copy.hpp"
#include "startup/recovery_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;
using restore::RecoveryInstallFailure;
using restore::RecoveryRestoreError;
using RestoreFailure = std::unexpected<RecoveryRestoreError>;
using InstallKind = RecoveryInstallFailure::Kind;

constexpr std::string_view kStartupTarget = "palisor_lib::startup";
constexpr std::string_view kBackupTarget = "palisor_lib::db::backup";
constexpr int kRestoreWindowFailedExit = 1;

// Resets restore_running however the restore ends.
struct RunningFlag {
  // The guard is declared before the try block, so the flag falls only after the catch handler has
  // stored its own result, and no second restore is admitted in between.
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

// The restore from step 6 on, where every failure goes through one ending.
class RecoveryRestore {
 public:
  // Keeps references to the app, the state and the ports, so all three must outlive the object.
  // `may_help` is the value from before the restore; fail can lower it but not raise it.
  RecoveryRestore(const AppHandle& app, RecoveryState& state, const StartupPorts& ports, bool may_help)
      : app_(app), state_(state), ports_(ports), io_{ports.files, app.runtime().clock(), ports.env},
        may_help_(may_help), database_(state.data_dir() / kMainDatabaseName) {}

  // The steps go from those that change nothing to those that cannot be taken back: checks and
  // candidate, copy for support, keychain, journal files, swap. Moving a change of the live files
  // further up would make the LiveUntouched answers wrong.
  std::expected<void, RecoveryRestoreError> run(restore::TakenRestore taken, const stdfs::path& recovery_folder,
                                                bool key_lost, bool holder,
                                                const std::optional<stdfs::path>& old_backups) {
    // Points into `taken`, which lives until run returns; null means that the backup does not come
    // with a passphrase.
    const db::SecretText* passphrase =
        taken.key.kind == restore::PendingKey::Kind::Passphrase ? &taken.key.passphrase : nullptr;
    if (key_lost) {
      if (passphrase == nullptr) {
        return fail(InstallKind::LiveUntouched,
                    "This computer's key is gone, so only a backup saved with a passphrase can be restored.");
      }
      // The key stays in memory until the candidate and the recovery copy exist, so a failure
      // before then has no keychain entry to withdraw.
      new_key_ = db::generate_database_key();
      db::cache_database_key(*new_key_);  // the candidate is keyed with it
    }

    // Comes before prepare_restore so that a staging copy which fails the check is never made into
    // a candidate.
    if (auto same = restore::verify_staged_restore_contents(taken.staging); !same) {
      return fail(InstallKind::LiveUntouched, same.error());
    }
    auto prepared = restore::prepare_restore(database_, taken.staging, passphrase, io_);
    if (!prepared) return fail(InstallKind::LiveUntouched, prepared.error());
    taken.staging.drop();  // the candidate is built; the staging copy is no longer needed

    // The answered folder is used again below, in the messages to the user and as the place for
    // the old backups.
    auto set_aside = make_recovery_copy(database_, recovery_folder, holder, io_);
    if (!set_aside) {
      return fail(InstallKind::LiveUntouched,
                  fmt::format("Your current file could not be set aside for support ({}), so the restore was stopped "
                              "before anything was changed.",
                              set_aside.error()));
    }

    if (new_key_) {
      const db::SecretText hex = db::key_to_hex(*new_key_);
      if (auto saved = db::keychain_set(ports_.credentials, db::kDatabaseKeyAccount, hex.view()); !saved) {
        return fail(InstallKind::LiveUntouched,
                    fmt::format("Palisor could not save a new key in the keychain, so nothing was changed. {}",
                                saved.error()));
      }
      // From here on withdraw_key has something to remove. A failed keychain_set returns before
      // this line and so leaves nothing to withdraw.
      key_stored_ = true;
    }

    // SQLite finds journal files by the database's name, so an old one left behind could be
    // applied to the newly installed file. Some may already be gone when this fails, which is why
    // the message points to the complete set in the recovery copy.
    if (auto cleared = restore::remove_database_sidecars(database_, ports_.files); !cleared) {
      return fail(restore::rollback_replacement_key(
          withdraw_key(), fmt::format("The old journal files beside your records could not be removed ({}), so the "
                                      "backup was not installed. Your complete records were set aside at {}.",
                                      cleared.error(), db::path_display_text(*set_aside))));
    }

    auto installed = restore::install_restore_candidate(std::move(prepared->candidate), std::move(prepared->guard),
                                                        prepared->candidate_path, database_, ports_.files);
    if (!installed) {
      const restore::InstallError& error = installed.error();
      // Before the swap the old file is still in place, so a new key is withdrawn. In the other
      // two cases the stored key is kept, because the installed database is encrypted with it.
      switch (error.kind) {
        case restore::InstallError::Kind::BeforeSwap:
          return fail(restore::rollback_replacement_key(withdraw_key(), error.message));
        case restore::InstallError::Kind::AfterSwap:
          return fail(RecoveryInstallFailure{InstallKind::Installed, error.message, error.durability_unconfirmed});
        case restore::InstallError::Kind::SidecarsRemain:
          return fail(InstallKind::SidecarsRemain, error.message);
      }
    }

    // Done only after the swap, so a restore that fails earlier leaves the old snapshots where
    // they were.
    if (key_lost) {
      if (old_backups) {
        auto moved = db::recovery_copy::set_aside_file(*old_backups, *set_aside, ports_.files);
        if (!moved) {
          return fail(InstallKind::SidecarsRemain,
                      fmt::format("The old backups folder could not be moved aside ({}). Its files are encrypted "
                                  "with the lost key and will list as unreadable until support moves them.",
                                  moved.error()));
        }
      } else {
        logging::warn(kBackupTarget, "snapshots live in the app-data root; nothing to set aside after the Locked recovery");
      }
    }
    // Releases only this object's copy; unlike in fail, the cached key and the keychain entry
    // remain for the installed database.
    new_key_.reset();
    logging::info(kStartupTarget, "recovery restore installed; damaged file set aside at {}",
                  db::path_display_text(*set_aside));
    return reopen();
  }

 private:
  // The removal of a new key that was stored, for a failure before the swap.
  std::optional<restore::RemoveReplacementKey> withdraw_key() {
    // Without a lost key the keychain entry belongs to the existing database and must not be
    // deleted. The returned function captures `this`, so it has to run while the object exists.
    if (!key_stored_) return std::nullopt;
    return restore::RemoveReplacementKey([this]() { return db::keychain_delete(ports_.credentials, db::kDatabaseKeyAccount); });
  }

  RestoreFailure fail(InstallKind kind, std::string detail) {
    // The false means that durability is not in doubt; the AfterSwap case calls the other overload
    // to pass on the installer's own value.
    return fail(RecoveryInstallFailure{kind, std::move(detail), false});
  }

  // The failure ending: the new key forgotten, the flag lowered once the file may have changed,
  // the failure logged and answered; the recovery window stays.
  RestoreFailure fail(RecoveryInstallFailure failure) {
    // Only a key made by this restore is cleared from the cache; when none was made, the cached
    // key is left as it is.
    if (new_key_) {
      new_key_.reset();
      db::clear_cached_database_key(true);
    }
    // A further restore is offered only if it was on offer before and the live file is unchanged:
    // true with LiveUntouched stays true, true with Installed becomes false.
    const bool untouched = failure.kind == InstallKind::LiveUntouched || failure.kind == InstallKind::BeforeSwap;
    const bool may_help = may_help_ && untouched;
    state_.restore_may_help.store(may_help);
    RecoveryRestoreError error = restore::restore_install_message(failure, may_help, std::nullopt);
    logging::error(kStartupTarget, "recovery restore failed ({}): {}", restore::restore_outcome_name(error.outcome),
                   failure.message);
    return RestoreFailure(std::move(error));
  }

  // Opens the installed database with the instance lock and finishes the start.
  std::expected<void, RecoveryRestoreError> reopen() {
    db::InstanceLockHandle lock;
    {
      // Ownership of the instance lock passes to open_database. The inner scope ends the state's
      // lock first, so that it is not held while the database opens.
      auto held = state_.held().lock();
      if (held) lock = std::move((*held)->instance_lock);
    }
    auto opened = open_database(state_.data_dir(), std::move(lock), ports_.credentials,
                                snapshots::SnapshotIo{ports_.files, app_.runtime().clock(), ports_.env});
    if (!opened) {
      StartupFailure failure = std::move(opened.error().failure);
      // The flag, the record and the message are all taken from the failure before it is moved
      // into the state below.
      const bool may_help = restore_may_help_for(failure);
      OrderedJson record = startup_failure_payload(failure, db::snapshots_dir(state_.data_dir()));
      std::string message = startup_failure_message(failure);
      {
        // The state gets the new failure and the instance lock back, so the recovery window shows
        // the present cause and a further attempt can use the lock again.
        auto held = state_.held().lock();
        if (held) {
          (*held)->failure = std::move(failure);
          (*held)->instance_lock = std::move(opened.error().instance_lock);
        }
      }
      state_.restore_may_help.store(may_help);
      return RestoreFailure(restore::restore_install_message(
          RecoveryInstallFailure{InstallKind::Installed, std::move(message), false}, may_help, std::move(record)));
    }

    // The opened database has been handed over by now, so there is no way back to the recovery
    // window: the flag is lowered, the shell is told to exit, and the caller still gets an answer.
    if (auto finished = finish_setup(app_, std::move(*opened), ports_); !finished) {
      logging::error(kStartupTarget, "{}", finished.error());
      state_.restore_may_help.store(false);
      app_.shell().exit(kRestoreWindowFailedExit);
      return RestoreFailure(RecoveryRestoreError{
          fmt::format("The backup was installed and opened, but Palisor could not open its window and will close. "
                      "Open Palisor again. {}",
                      finished.error()),
          std::nullopt, restore::RestoreOutcome::ReopenFailed, false});
    }
    // The recovery window closes only after finish_setup has succeeded. Its label is looked up
    // first because the window may already be gone.
    const auto labels = app_.shell().window_labels();
    if (std::find(labels.begin(), labels.end(), kRecoveryWindowLabel) != labels.end()) {
      app_.shell().close_window(std::string(kRecoveryWindowLabel));
    }
    return {};
  }

  const AppHandle& app_;
  RecoveryState& state_;
  const StartupPorts& ports_;
  IoPorts io_;
  const bool may_help_;
  const stdfs::path database_;
  std::optional<db::DatabaseKey> new_key_;  // made for a lost key; zeroed when released
  // Separate from new_key_, which is set from the moment the key is generated; this one tells that
  // the keychain accepted it.
  bool key_stored_ = false;
};

}  // namespace

std::expected<void, RecoveryRestoreError> run_recovery_restore(const AppHandle& app, RecoveryState& state,
                                                               std::string_view token) {
  const bool may_help = state.restore_may_help.load();
  // Tested before the token is used, so a start without ports leaves the pending restore alone.
  if (!state.ports()) {
    return RestoreFailure(restore::restore_failure_live_untouched("This start cannot reach the keychain for a restore.", may_help));
  }
  const StartupPorts& ports = *state.ports();
  auto taken = restore::take_pending_restore(token, app.runtime().clock());
  if (!taken) return RestoreFailure(restore::restore_failure_live_untouched(taken.error(), may_help));

  auto data_dir = app_identity::app_data_dir(ports.env);
  if (!data_dir) return RestoreFailure(restore::restore_failure_live_untouched(data_dir.error(), may_help));
  const stdfs::path recovery_folder = *data_dir / kRecoveryFolderName;
  if (auto created = open_recovery_folder(recovery_folder, ports.files); !created) {
    return RestoreFailure(restore::restore_failure_live_untouched(
        fmt::format("Failed to create recovery dir: {}", created.error().message), may_help));
  }

  bool key_lost = false;
  bool holder = false;  // whether this start holds the instance lock, and so sweeps what earlier runs left
  {
    // The scope must end before run is called, because reopen takes the same lock again.
    auto held = state.held().lock();
    if (!held) return RestoreFailure(restore::restore_failure_live_untouched(held.error().text(), may_help));
    key_lost = (*held)->failure.kind == StartupFailure::Kind::Locked;
    holder = (*held)->instance_lock != nullptr;
  }
  std::optional<stdfs::path> old_backups;
  // Only a lost key makes the old snapshots unreadable; after any other failure they stay in
  // place.
  if (key_lost) {
    const stdfs::path snapshots = state.data_dir() / "snapshots";
    if (ports.files.link_metadata(snapshots)) old_backups = snapshots;
  }
  RecoveryRestore restore(app, state, ports, may_help);
  return restore.run(std::move(*taken), recovery_folder, key_lost, holder, old_backups);
}

std::expected<void, RecoveryRestoreError> confirm_recovery_restore(const AppHandle& app, std::string_view window_label,
                                                                   std::string_view token) {
  const auto state = app.state().get<RecoveryState>();
  if (state == nullptr) {
    // The state is registered only by a failed start, so without it the command is refused
    // whatever the check says; the check only supplies a more exact text.
    auto allowed = require_recovery_window(app, window_label);
    const std::string text = allowed ? "Recovery commands are only available to the recovery window." : allowed.error();
    return RestoreFailure(restore::restore_failure_live_untouched(text, false));
  }
  const bool first_may_help = state->restore_may_help.load();
  if (auto allowed = require_recovery_window(app, window_label); !allowed) {
    return RestoreFailure(restore::restore_failure_live_untouched(allowed.error(), first_may_help));
  }
  bool expected = false;
  // Only one caller can turn the flag from false to true. A second one returns before RunningFlag
  // is created, so it cannot lower the flag of the restore under way.
  if (!state->restore_running.compare_exchange_strong(expected, true)) {
    return RestoreFailure(restore::restore_failure_live_untouched("A restore is already running.", first_may_help));
  }
  const RunningFlag running{state->restore_running};
  try {
    return run_recovery_restore(app, *state, token);
  } catch (...) {
    // The exception may come from before or after the swap, so the outcome is Unknown and no
    // further restore is offered.
    const std::exception_ptr payload = std::current_exception();
    report_panic(payload);
    state->restore_may_help.store(false);
    return RestoreFailure(RecoveryRestoreError{
        fmt::format("The restore stopped unexpectedly and Palisor cannot tell whether your file was replaced. Quit "
                    "and open Palisor again. {}",
                    describe_panic(payload).message),
        std::nullopt, restore::RestoreOutcome::Unknown, false});
  }
}

}  // namespace palisor::startup

#include "startup/setup_app.hpp"

#include "backup/copy_records.hpp"
#include "backup/copy_sweep.hpp"
#include "core/app_identity.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "interviews/conversion_staging.hpp"
#include "startup/open_database.hpp"
#include "startup/finish_setup.hpp"
#include "startup/durable_write_leftovers.hpp"
#include "startup/ending_note.hpp"
#include "startup/instance_lock.hpp"
#include "startup/pending_launch_log.hpp"
#include "startup/recovery_window.hpp"
#include "startup/title_menus.hpp"
#include "startup/version_marker.hpp"
#include "voice/dictation_sweep.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace palisor::startup {

namespace {

constexpr std::string_view kSetupLogTarget = "palisor_lib::startup";
constexpr int kExitWindowFailed = 1;

}  // namespace

std::expected<void, std::string> setup_app(const AppHandle& app, const StartupPorts& ports, EarlierCopy earlier) {
  const auto data_dir = app_identity::app_data_dir(ports.env);
  replay_pending_launch_log(data_dir, ports.files);
  // No window shows a menu bar: the page pops the submenus up from its own title bar.
  auto menu = app.shell().remove_menu();
  if (!menu) return std::unexpected(std::move(menu.error()));
  if (*menu) app.state().manage(std::make_shared<TitleMenus>(TitleMenus{std::move(*menu)}));
  if (!data_dir) return open_recovery_window(app, {}, StartupFailure::data_dir(data_dir.error()), {});

  // Without its folder the program cannot keep anything: that is a data-folder failure.
  if (auto created = ports.files.create_folders(*data_dir); !created) {
    return open_recovery_window(
        app, *data_dir,
        StartupFailure::data_dir(fmt::format("cannot create {}: {}", data_dir->string(), created.error().message)), {});
  }
  clock::Clock& clock = app.runtime().clock();
  // A start that stopped waiting for an ending or silent copy does not take the lock beside it.
  InstanceLockOutcome taken = earlier != EarlierCopy::None
                                  ? InstanceLockOutcome{.lock = {}, .held_elsewhere = true, .error = std::nullopt}
                                  : take_instance_lock(*data_dir, clock, ports.files, ports.locks);
  // Temporary copies that an earlier end cut off (a kill, a crash, a power cut) go now, whatever
  // window this start ends in; a copy another copy of the program still writes is left alone. A
  // folder that hangs goes on by itself, its records kept, and the start goes on. A future is
  // kept here as the start waits, within kStartSweepBound, for the answer of threads it started
  // itself; a wait for a turn goes through the core's turn queue instead.
  (void)backup::start_copy_sweep(ports.files, *data_dir / backup::kCopyRecordsFolderName, clock.now_utc())
      .wait_for(backup::kStartSweepBound);
  if (taken.held_elsewhere) {
    // A copy that is ending says so in its note (or said so to this launch): no window of it is
    // open to switch to.
    auto ending = read_ending_note(ports.files, *data_dir);
    if (!ending && earlier == EarlierCopy::StillEnding) ending.emplace();
    return open_recovery_window(
        app, *data_dir,
        ending ? StartupFailure::earlier_copy_ending(std::move(ending->folders)) : StartupFailure::another_instance(),
        {});
  }
  if (taken.error) {
    write_stderr_line(fmt::format(
        "[db] could not take the single-instance lock ({}); starting anyway. Run only one copy of Palisor against "
        "this database.",
        *taken.error));
    logging::warn(kSetupLogTarget, "could not take the single-instance lock ({}); starting anyway", *taken.error);
  }
  db::InstanceLockHandle instance_lock = std::move(taken.lock);
  // What only the holder of the lock clears: another copy may be using it while this one holds none.
  const bool holder = instance_lock != nullptr;
  if (holder) {
    // A note there now was left by a copy that is gone, or by this image before it started again.
    remove_ending_note(ports.files, *data_dir);
    remove_durable_write_leftovers(*data_dir, ports.files);  // no other copy is writing them now
    interviews::remove_conversion_leftovers_at_start(*data_dir, ports.files);
  }

  if (auto refused = check_version_marker(*data_dir, app.context().package.version, ports.files)) {
    return open_recovery_window(app, *data_dir, std::move(*refused), std::move(instance_lock));
  }

  if (holder) voice::sweep_dictation_temp_files(*data_dir / voice::kVoiceTempFolderName, ports.files);

  auto opened = open_database(*data_dir, std::move(instance_lock), ports.credentials,
                                  snapshots::SnapshotIo{ports.files, clock, ports.env});
  if (!opened) {
    // A quit that came while the key was waited for (a keyring's prompt) ends the program as it is.
    if (app.runtime().stop_requested()) return {};
    return open_recovery_window(app, *data_dir, std::move(opened.error().failure),
                                std::move(opened.error().instance_lock), ports);
  }
  if (auto finished = finish_setup(app, std::move(*opened), ports); !finished) {
    logging::error(kSetupLogTarget, "{}", finished.error());
    app.shell().show_error_box("Palisor can't start", finished.error());
    app.shell().exit(kExitWindowFailed);
  }
  return {};
}

}  // namespace palisor::startup

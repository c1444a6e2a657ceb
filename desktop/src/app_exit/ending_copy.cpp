#include "app_exit/ending_copy.hpp"

#include "backup/passphrase_copy.hpp"
#include "core/logging.hpp"
#include "db/state.hpp"
#include "startup/ending_note.hpp"
#include "startup/recovery_state.hpp"
#include "voice/dictation_sweep.hpp"

namespace palisor::app_exit {

std::optional<std::filesystem::path> instance_lock_folder(const AppHandle& app) {
  // A restore from the recovery window hands the lock on to the databases it opens.
  if (auto state = app.try_state<db::DbState>(); state && state->holds_instance_lock()) {
    return state->main_path().parent_path();
  }
  if (auto recovery = app.try_state<startup::RecoveryState>()) {
    auto held = recovery->held().lock();
    if (held && (*held)->instance_lock != nullptr) return recovery->data_dir();
  }
  return std::nullopt;
}

void note_ending(const AppHandle& app, fs::FsOps& files) {
  const auto data_dir = instance_lock_folder(app);
  if (!data_dir) return;  // the lock and its note are another copy's, or nobody's
  if (auto written = startup::write_ending_note(files, *data_dir, backup::folders_being_written()); !written) {
    logging::warn("palisor_lib::app_exit", "[app_exit] could not note that this copy is ending in {}: {}",
                  data_dir->string(), written.error().message);
  }
}

void forget_ending(const AppHandle& app, fs::FsOps& files) {
  if (const auto data_dir = instance_lock_folder(app)) startup::remove_ending_note(files, *data_dir);
}

void sweep_leftovers_at_end(const AppHandle& app) {
  if (const auto data_dir = instance_lock_folder(app)) {
    voice::sweep_dictation_temp_files(*data_dir / voice::kVoiceTempFolderName);
  }
}

bool let_go_of_databases(const AppHandle& app, fs::FsOps& files) {
  auto state = app.try_state<db::DbState>();
  if (!state || !state->holds_instance_lock() || !state->close_for_good()) return false;
  // The lock goes first: until then a start that finds it held reads the note, and one that takes
  // it removes the note itself.
  const std::filesystem::path data_dir = state->main_path().parent_path();
  state->release_instance_lock();
  startup::remove_ending_note(files, data_dir);
  logging::info("palisor_lib::app_exit", "[app_exit] the databases are closed; the instance lock is let go before "
                "the end, which jobs still hold");
  return true;
}

}  // namespace palisor::app_exit

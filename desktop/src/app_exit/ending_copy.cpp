#include "app_exit/ending_copy.hpp"

#include "backup/passphrase_copy.hpp"
#include "core/logging.hpp"
#include "db/state.hpp"
#include "startup/ending_note.hpp"
#include "startup/recovery_state.hpp"

#include <filesystem>
#include <optional>

namespace palisor::app_exit {

namespace {

// The folder of the instance lock this copy holds (its databases' or its recovery window's).
std::optional<std::filesystem::path> locked_data_dir(const AppHandle& app) {
  if (auto state = app.try_state<db::DbState>()) return state->main_path().parent_path();
  if (auto recovery = app.try_state<startup::RecoveryState>()) return recovery->data_dir();
  return std::nullopt;
}

}  // namespace

void note_ending(const AppHandle& app, fs::FsOps& files) {
  const auto data_dir = locked_data_dir(app);
  if (!data_dir) return;  // no instance lock of this copy: nothing to tell a later start
  if (auto written = startup::write_ending_note(files, *data_dir, backup::folders_being_written()); !written) {
    logging::warn("palisor_lib::app_exit", "[app_exit] could not note that this copy is ending in {}: {}",
                  data_dir->string(), written.error().message);
  }
}

void forget_ending(const AppHandle& app, fs::FsOps& files) {
  if (const auto data_dir = locked_data_dir(app)) startup::remove_ending_note(files, *data_dir);
}

bool let_go_of_databases(const AppHandle& app, fs::FsOps& files) {
  auto state = app.try_state<db::DbState>();
  if (!state || !state->close_for_good()) return false;
  // The lock goes first: until then a start that finds it held reads the note, and one that takes
  // it removes the note itself.
  state->release_instance_lock();
  startup::remove_ending_note(files, state->main_path().parent_path());
  logging::info("palisor_lib::app_exit", "[app_exit] the databases are closed; the instance lock is let go before "
                "the end, which jobs still hold");
  return true;
}

}  // namespace palisor::app_exit

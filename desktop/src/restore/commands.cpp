#include "restore/commands.hpp"

#include "core/app_handle.hpp"
#include "core/secret_argument.hpp"
#include "db/state.hpp"
#include "db/taken_secret.hpp"
#include "restore/main_window_restore.hpp"
#include "restore/pending_restore.hpp"
#include "restore/preview.hpp"


namespace palisor::restore {
namespace {

using command::Answer;

}  // namespace

std::vector<command::CommandSpec> restore_commands(IoPorts io) {
  using command::App;
  using command::Mode;
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command(
      "restore_database", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, AppHandle& app, const std::string& path) -> PreviewAnswer {
        return preview_answer(preview_restore_file(state->main_path(), path, io, app.runtime().stop_token()));
      },
      State<db::DbState>{}, App{}, command::PathText{"path"}));

  // The passphrase is moved out of the arguments and wiped once it is held as a secret.
  list.push_back(command::make_command(
      "unlock_pending_restore", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>&, const std::string& token, std::string&& passphrase) -> PreviewAnswer {
        return preview_answer(unlock_restore_with_passphrase(token, db::take_secret_text(passphrase), io));
      },
      State<db::DbState>{}, Text{"token"}, command::Secret{"passphrase"}));

  list.push_back(command::make_command(
      "confirm_restore", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, AppHandle& app, const std::string& token) -> command::TextOutcome<void> {
        auto taken = take_pending_restore(token, io.clock);
        if (!taken) return command::error_text(std::move(taken.error()));
        return install_taken_restore(app, *state, std::move(*taken), io);
      },
      State<db::DbState>{}, App{}, Text{"token"}));

  list.push_back(command::make_command(
      "restore_managed_snapshot", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, AppHandle& app, const std::string& file_name) -> command::TextOutcome<void> {
        return restore_managed_snapshot(app, *state, file_name, io);
      },
      State<db::DbState>{}, App{}, command::PathText{"fileName"}));

  // No age check: an expired restore that nobody has claimed yet can still be cancelled.
  list.push_back(command::make_command(
      "cancel_restore", Mode::AtOnce,
      [](const std::string& token) -> command::TextOutcome<void> {
        if (auto cancelled = cancel_pending_restore(token); !cancelled) return command::error_text(std::move(cancelled.error()));
        return {};
      },
      Text{"token"}));
  return list;
}

}  // namespace palisor::restore

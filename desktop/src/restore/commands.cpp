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

Answer preview_answer(PreviewResult result) {
  if (!result) return std::unexpected(restore_preview_error_json(result.error()));
  return restore_preview_json(*result);
}

Answer done_or_text(std::expected<void, std::string> result) {
  if (!result) return command::error_text(std::move(result.error()));
  return OrderedJson(nullptr);
}

}  // namespace

std::vector<command::CommandSpec> restore_commands(IoPorts io) {
  using command::App;
  using command::Mode;
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command(
      "restore_database", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, const std::string& path) -> Answer {
        return preview_answer(preview_restore_file(state->main_path(), path, io));
      },
      State<db::DbState>{}, command::PathText{"path"}));

  // The passphrase is moved out of the arguments and wiped once it is held as a secret.
  list.push_back(command::make_command(
      "unlock_pending_restore", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>&, const std::string& token, std::string&& passphrase) -> Answer {
        return preview_answer(unlock_restore_with_passphrase(token, db::take_secret_text(passphrase), io));
      },
      State<db::DbState>{}, Text{"token"}, command::Secret{"passphrase"}));

  list.push_back(command::make_command(
      "confirm_restore", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, AppHandle& app, const std::string& token) -> Answer {
        auto taken = take_pending_restore(token, io.clock);
        if (!taken) return command::error_text(std::move(taken.error()));
        return done_or_text(install_taken_restore(app, *state, std::move(*taken), io));
      },
      State<db::DbState>{}, App{}, Text{"token"}));

  list.push_back(command::make_command(
      "restore_managed_snapshot", Mode::TaskBlocking,
      [io](const std::shared_ptr<db::DbState>& state, AppHandle& app, const std::string& file_name) -> Answer {
        return done_or_text(restore_managed_snapshot(app, *state, file_name, io));
      },
      State<db::DbState>{}, App{}, command::PathText{"fileName"}));

  // No age check: an expired restore that nobody has claimed yet can still be cancelled.
  list.push_back(command::make_command(
      "cancel_restore", Mode::AtOnce,
      [](const std::string& token) -> Answer {
        if (auto cancelled = cancel_pending_restore(token); !cancelled) return command::error_text(std::move(cancelled.error()));
        return OrderedJson(nullptr);
      },
      Text{"token"}));
  return list;
}

}  // namespace palisor::restore

/*
 * Builds the table of restore commands, each a name, a handler and the arguments the handler
 * receives. A backup chosen by path is previewed, may need a passphrase, and is then confirmed or
 * cancelled; these later steps name the pending restore by a token. A managed snapshot skips the
 * pending step and is prepared from its file name. The handlers only pass work on and turn results
 * into answers.
 */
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
        // The application's stop token is passed along, so a running preview can learn that the
        // runtime was asked to stop.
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

  // Both wait for their backup turn holding no thread (restore/main_window_restore.hpp).
  list.push_back(command::make_deferred_command(
      "confirm_restore",
      [io](command::Completion<void> done, std::shared_ptr<db::DbState> state, AppHandle& app, std::string&& token) {
        restore_in_turn(
            app, state,
            [io, token = std::move(token)]() -> std::expected<RestoreRequest, std::string> {
              // The token is claimed inside the callable and not when the command arrives, so the
              // claim, with the clock it is given, happens only when restore_in_turn asks for the
              // request.
              auto taken = take_pending_restore(token, io.clock);
              if (!taken) return std::unexpected(std::move(taken.error()));
              return RestoreRequest{std::move(*taken), {}};
            },
            io, [done](std::expected<void, std::string> result) { done.answer(std::move(result)); },
            "command confirm_restore");
      },
      State<db::DbState>{}, App{}, Text{"token"}));

  list.push_back(command::make_deferred_command(
      "restore_managed_snapshot",
      [io](command::Completion<void> done, std::shared_ptr<db::DbState> state, AppHandle& app,
           std::string&& file_name) {
        restore_in_turn(
            app, state,
            [app, state, io, file_name = std::move(file_name)] {
              // The callable holds its own copies of everything it uses, because the turn may come
              // after this handler has returned. The answer then goes out through the captured
              // completion.
              return prepare_managed_snapshot_restore(app, *state, file_name, io);
            },
            io, [done](std::expected<void, std::string> result) { done.answer(std::move(result)); },
            "command restore_managed_snapshot");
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

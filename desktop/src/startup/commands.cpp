/*
 * Builds the commands that the recovery window calls after a failed launch. The failure report,
 * the preview and the unlock check the calling window first and then work from the shared
 * RecoveryState; the preview and the unlock share one refusal helper and hand the real work to the
 * restore module. Confirming passes the window and the token straight on, and quitting needs only
 * the app. The markers listed after each lambda supply its parameters in the same order.
 */
#include "startup/commands.hpp"

#include "core/app_handle.hpp"
#include "core/secret_argument.hpp"
#include "db/snapshot_names.hpp"
#include "db/taken_secret.hpp"
#include "restore/preview.hpp"
#include "startup/open_database.hpp"
#include "startup/recovery_restore.hpp"
#include "startup/recovery_state.hpp"
#include "startup/recovery_window.hpp"

#include <memory>
#include <string>

namespace palisor::startup {

using command::Answer;
using command::App;
using command::CallingWindow;
using command::Mode;
using command::State;
using command::Text;

namespace {

// The refusal of a preview or unlock as the recovery page reads it: kind "other".
std::unexpected<restore::RestorePreviewError> preview_refusal(std::string message) {
  return std::unexpected(restore::RestorePreviewError{"other", std::move(message), {}});
}

// The recovery window's check and the failure's may-help flag, before a preview or an unlock.
std::optional<std::unexpected<restore::RestorePreviewError>> refuse_recovery_preview(const AppHandle& app, const std::string& window, const RecoveryState& state) {
  // The window is checked before the flag, so a window that is not allowed gets that refusal
  // whatever the flag says. An empty result means the caller may go on.
  if (auto allowed = require_recovery_window(app, window); !allowed) return preview_refusal(allowed.error());
  if (!state.restore_may_help.load()) return preview_refusal("Restore is not available for this failure.");
  return std::nullopt;
}

}  // namespace

std::vector<command::CommandSpec> startup_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "startup_failure", Mode::AtOnce,
      [](const std::string& window, const std::shared_ptr<RecoveryState>& state, AppHandle& app) -> command::TextOutcome<OrderedJson> {
        if (auto allowed = require_recovery_window(app, window); !allowed) return command::error_text(allowed.error());
        // The guard stays in scope until the record is returned, so the failure is read under the
        // lock. A lock that cannot be taken is answered as text like the other failures.
        auto held = state->held().lock();
        if (!held) return command::error_text(std::string(held.error().text()));
        OrderedJson record = startup_failure_payload((*held)->failure, db::snapshots_dir(state->data_dir()));
        // The page gets the same flag that refuse_recovery_preview tests, but each call loads it
        // afresh: a preview can be refused although an earlier record said true.
        record["restoreMayHelp"] = state->restore_may_help.load();
        return record;
      },
      CallingWindow{}, State<RecoveryState>{}, App{}));

  commands.push_back(command::make_command(
      "startup_preview_restore", Mode::TaskBlocking,
      [](const std::string& window, const std::shared_ptr<RecoveryState>& state, AppHandle& app,
         const std::string& path) -> restore::PreviewAnswer {
        if (auto refused = refuse_recovery_preview(app, window, *state)) return std::move(*refused);
        // Borrows the ports inside the state without copying them; null stands for a state that
        // has none.
        const StartupPorts* ports = state->ports() ? &*state->ports() : nullptr;
        // With ports, the files and the environment come from the state but the clock comes from
        // the runtime; without them a default IoPorts is used. The unlock below chooses in the
        // same way, so keep the two alike.
        const IoPorts io = ports ? IoPorts{ports->files, app.runtime().clock(), ports->env} : IoPorts{};
        // The main database's path goes along with the chosen file, so the two arguments must not
        // be swapped: both are paths.
        return restore::preview_answer(restore::preview_restore_file(state->data_dir() / kMainDatabaseName, path, io));
      },
      CallingWindow{}, State<RecoveryState>{}, App{}, command::PathText{"path"}));

  // The passphrase is moved out of the arguments and wiped at once, also when the call is refused.
  commands.push_back(command::make_command(
      "startup_unlock_restore", Mode::TaskBlocking,
      [](const std::string& window, const std::shared_ptr<RecoveryState>& state, AppHandle& app,
         const std::string& token, std::string&& passphrase) -> restore::PreviewAnswer {
        db::SecretText secret = db::take_secret_text(passphrase);
        if (auto refused = refuse_recovery_preview(app, window, *state)) return std::move(*refused);
        const StartupPorts* ports = state->ports() ? &*state->ports() : nullptr;
        const IoPorts io = ports ? IoPorts{ports->files, app.runtime().clock(), ports->env} : IoPorts{};
        // Unlike the preview, this passes no path: the token is all that tells the restore module
        // which file is meant.
        return restore::preview_answer(restore::unlock_restore_with_passphrase(token, std::move(secret), io));
      },
      CallingWindow{}, State<RecoveryState>{}, App{}, Text{"token"}, command::Secret{"passphrase"}));

  // No state object: without RecoveryState the command still answers its refusal record.
  commands.push_back(command::make_command(
      "startup_confirm_restore", Mode::TaskBlocking,
      [](const std::string& window, AppHandle& app, const std::string& token) -> std::expected<void, restore::RecoveryRestoreError> {
        // No refusal helper runs here, so the window must be passed on with the token; the failure
        // record goes back unchanged.
        return confirm_recovery_restore(app, window, token);
      },
      CallingWindow{}, App{}, Text{"token"}));

  commands.push_back(command::make_command(
      "startup_quit", Mode::AtOnce,
      [](AppHandle& app) -> command::SureOutcome<void> {
        // The exit code is 0 even though the launch had failed.
        app.shell().exit(0);
        return {};
      },
      App{}));

  return commands;
}

}  // namespace palisor::startup

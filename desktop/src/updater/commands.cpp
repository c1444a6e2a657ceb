/*
 * Builds the two update commands as specs whose handlers run later. On each run a handler makes
 * fresh settings, passes them with the PendingUpdate state to the update client, and turns a
 * failure into error text.
 */
#include "updater/commands.hpp"

#include "core/app_handle.hpp"

#include <memory>
#include <utility>

namespace palisor::updater {

using command::App;
using command::Mode;
using command::State;
using command::Text;

namespace {

UpdaterSettings settings_of(const AppHandle& app, const std::function<void(UpdaterSettings&)>& adjust) {
  UpdaterSettings settings = updater_settings(app.context());
  // A request running when the program's stop is asked, or started after it, ends at once
  // instead of holding up the exit.
  settings.cancelled = [runtime = app.runtime_ptr()] { return runtime->stop_requested(); };
  // Runs last, so it can replace any setting, the cancelled callback included. An empty function
  // is skipped.
  if (adjust) adjust(settings);
  return settings;
}

}  // namespace

std::vector<command::CommandSpec> updater_commands(std::function<void(UpdaterSettings&)> adjust) {
  std::vector<command::CommandSpec> commands;
  commands.push_back(command::make_command(
      "check_for_update_native", Mode::TaskBlocking,
      [adjust](std::shared_ptr<PendingUpdate> pending, AppHandle& app) -> command::TextOutcome<command::One<CheckAnswer>> {
        auto answer = check_for_update(settings_of(app, adjust), *pending);
        if (!answer) return command::error_text(std::move(answer.error()));
        return check_answer_json(*answer);
      },
      State<PendingUpdate>{}, App{}));
  commands.push_back(command::make_command(
      "download_update", Mode::TaskBlocking,
      [adjust](std::string version, std::shared_ptr<PendingUpdate> pending, AppHandle& app) -> command::TextOutcome<void> {
        auto done = download_update(settings_of(app, adjust), *pending, version);
        if (!done) return command::error_text(std::move(done.error()));
        return {};
      },
      Text{"version"}, State<PendingUpdate>{}, App{}));
  return commands;
}

}  // namespace palisor::updater

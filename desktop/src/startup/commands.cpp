#include "startup/commands.hpp"

#include "core/app_handle.hpp"
#include "db/snapshot_names.hpp"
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

std::vector<command::CommandSpec> startup_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "startup_failure", Mode::AtOnce,
      [](const std::string& window, const std::shared_ptr<RecoveryState>& state, AppHandle& app) -> Answer {
        if (auto allowed = require_recovery_window(app, window); !allowed) return command::error_text(allowed.error());
        auto held = state->held().lock();
        if (!held) return command::error_text(std::string(held.error().text()));
        OrderedJson record = startup_failure_payload((*held)->failure, db::snapshots_dir(state->data_dir()));
        record["restoreMayHelp"] = state->restore_may_help.load();
        return record;
      },
      CallingWindow{}, State<RecoveryState>{}, App{}));

  return commands;
}

}  // namespace palisor::startup

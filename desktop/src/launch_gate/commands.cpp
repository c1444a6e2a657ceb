// This build never classes a copy of the program as moved or as needing a copy, so the check
// answers no and there is never a note to take; only the update records touch the state file.
#include "launch_gate/commands.hpp"

#include "core/app_identity.hpp"
#include "launch_gate/relocation_state.hpp"

#include <functional>
#include <string>
#include <utility>

namespace palisor::launch_gate {
namespace {

using command::Answer;
using command::error_text;

// Checks the version, loads the state, applies `change` and saves it; answers null or the failure text.
command::TextOutcome<void> change_relocation_state(const LaunchGateIo& io, std::string_view version_text,
                               const std::function<void(RelocationState&, std::string)>& change) {
  auto version = normalize_version(version_text);
  if (!version) return error_text(std::move(version.error()));
  auto folder = app_identity::app_data_dir(io.env);
  if (!folder) return error_text(std::move(folder.error()));
  RelocationState state = load_relocation_state(*folder, io.fs);
  change(state, std::move(*version));
  if (auto saved = save_relocation_state(state, *folder, io.fs); !saved) {
    return error_text("could not save relocation state: " + saved.error().message);
  }
  return {};
}

}  // namespace

std::vector<command::CommandSpec> launch_gate_commands(LaunchGateIo io) {
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command("check_app_relocatable", command::Mode::AtOnce, []() -> command::SureOutcome<OrderedJson> {
    OrderedJson answer = OrderedJson::object();
    answer["needsCopy"] = false;
    return answer;
  }));

  list.push_back(command::make_command(
      "record_pending_update", command::Mode::AtOnce,
      [io](std::string version) {
        return change_relocation_state(io, version, [](RelocationState& state, std::string normalized) {
          state.pending_update = std::move(normalized);
        });
      },
      command::Text{"version"}));

  list.push_back(command::make_command(
      "request_copy_on_restart", command::Mode::AtOnce,
      [io](std::string version) {
        return change_relocation_state(io, version, [](RelocationState& state, std::string normalized) {
          state.pending_update = std::move(normalized);
          state.ask_on_launch = true;
          state.open_blocked_for.reset();
        });
      },
      command::Text{"version"}));

  list.push_back(command::make_command("take_relocation_note", command::Mode::AtOnce,
                                       []() -> command::SureOutcome<void> { return {}; }));

  return list;
}

}  // namespace palisor::launch_gate

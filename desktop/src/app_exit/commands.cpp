#include "app_exit/commands.hpp"

#include "app_exit/exit_coordinator.hpp"
#include "app_exit/exit_requests.hpp"
#include "core/app_handle.hpp"

#include <memory>
#include <utility>

namespace palisor::app_exit {

using command::SureOutcome;
using command::App;
using command::Boolean;
using command::Mode;
using command::WholeRequest;

namespace {

// The coordinator's run in a quit or restart command: the call's answer goes out first, then the
// shell is asked to end the program, so the page always reads its reply.
SureOutcome<void> coordinate(AppHandle& app, shell::IpcCall& call, bool restart, bool install) {
  const ExitEnd end = exit_coordinator(app, restart, install);
  if (end != ExitEnd::None) {
    call.reply = [reply = std::move(call.reply), app, end](shell::CallAnswer answer) {
      if (reply) reply(std::move(answer));
      end_program(app, end);
    };
  }
  return {};
}

}  // namespace

std::vector<command::CommandSpec> app_exit_commands() {
  std::vector<command::CommandSpec> commands;
  commands.push_back(command::make_command(
      "request_app_exit", Mode::AtOnce,
      [](AppHandle& app) -> SureOutcome<void> {
        forward_exit_request(app);
        return {};
      },
      App{}));
  commands.push_back(command::make_command(
      "ack_exit_request", Mode::AtOnce,
      []() -> SureOutcome<void> {
        ack_exit_request();
        return {};
      }));
  commands.push_back(command::make_command(
      "quit_app", Mode::TaskBlocking,
      [](AppHandle& app, shell::IpcCall& call, bool install) { return coordinate(app, call, false, install); },
      App{}, WholeRequest{}, Boolean{"install"}));
  commands.push_back(command::make_command(
      "restart_app", Mode::TaskBlocking,
      [](AppHandle& app, shell::IpcCall& call, bool install) { return coordinate(app, call, true, install); },
      App{}, WholeRequest{}, Boolean{"install"}));
  return commands;
}

}  // namespace palisor::app_exit

#include "app_exit/commands.hpp"

#include "app_exit/exit_coordinator.hpp"
#include "app_exit/exit_requests.hpp"
#include "core/app_handle.hpp"
#include "core/logging.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace palisor::app_exit {

using command::SureOutcome;
using command::App;
using command::Boolean;
using command::Completion;
using command::Mode;

namespace {

// The coordinator's run for a quit or restart: on a thread of its own, so that an exit never waits
// for a pool that other work holds. The call's answer goes out first, then the shell is asked to
// end the program, so the page always reads its reply. A second request while one runs is
// answered at once.
void coordinate(const AppHandle& app, const Completion<void, command::NoFailure>& done, bool restart, bool install) {
  if (process_exit_flags().exit_in_progress.load()) {
    logging::info(kLogTarget, "[app_exit] exit already in progress; ignoring a second request");
    done.answer({});
    return;
  }
  auto run = [app, done, restart, install] {
    const ExitEnd end = exit_coordinator(app, restart, install);
    done.answer({});
    end_program(app, end);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: the exit runs here rather than not at all
  }
}

}  // namespace

shell::CommandExitRole command_exit_role(const std::string& command) {
  if (command == "quit_app") return shell::CommandExitRole::Quits;
  if (command == "restart_app") return shell::CommandExitRole::Restarts;
  if (command == "request_app_exit" || command == "ack_exit_request") return shell::CommandExitRole::AlwaysTaken;
  return shell::CommandExitRole::None;
}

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
  commands.push_back(command::make_deferred_command_at_once(
      "quit_app", [](Completion<void, command::NoFailure> done, AppHandle& app, bool install) { coordinate(app, done, false, install); },
      App{}, Boolean{"install"}));
  commands.push_back(command::make_deferred_command_at_once(
      "restart_app", [](Completion<void, command::NoFailure> done, AppHandle& app, bool install) { coordinate(app, done, true, install); },
      App{}, Boolean{"install"}));
  return commands;
}

}  // namespace palisor::app_exit

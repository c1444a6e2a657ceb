// The exit commands: request_app_exit and ack_exit_request (at once, answer null), quit_app and
// restart_app (`install` boolean; read at once, the coordinator on a thread of its own, never on a
// pool; they answer null before the program ends).
#pragma once

#include "core/command.hpp"
#include "platform/shell/shell_port.hpp"

#include <string>
#include <vector>

namespace palisor::app_exit {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> app_exit_commands();

// How each of them bears on the end, for the shell: quit_app quits, restart_app restarts, and the
// page's exit request and its acknowledgement are taken whatever calls are open; any other None.
shell::CommandExitRole command_exit_role(const std::string& command);

}  // namespace palisor::app_exit

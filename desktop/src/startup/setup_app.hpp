// The set-up step of a launch: replays the pending launch log, takes the application menu off the
// windows (kept as TitleMenus), takes the single-instance lock,
// checks the version marker, sweeps dictation and conversion leftovers and opens the databases; then finishes the
// start with the main window or opens the recovery window with the reason. Called once by run()
// on the main thread before the event loop turns.
#pragma once

#include "core/app_handle.hpp"
#include "startup/startup_ports.hpp"

#include <expected>
#include <string>

namespace palisor::startup {

// Runs the step; answers an error only when the shell cannot take the menu off the windows or the
// recovery window itself cannot be opened (the launch then fails). Start-up failures the user can act on open the recovery window and answer
// success; a main window that cannot be opened shows "Palisor can't start" and ends the program
// through the shell with exit code 1.
std::expected<void, std::string> setup_app(const AppHandle& app, const StartupPorts& ports);

}  // namespace palisor::startup

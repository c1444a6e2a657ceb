// The set-up step of a launch: replays the pending launch log, takes the application menu off the
// windows (kept as TitleMenus), takes the single-instance lock, checks the version marker, sweeps
// dictation and conversion leftovers and opens the databases; then finishes the start with the main
// window or opens the recovery window with the reason. Called once by run()
// on the main thread before the event loop turns.
#pragma once

#include "core/app_handle.hpp"
#include "startup/startup_ports.hpp"

#include <expected>
#include <string>

namespace palisor::startup {

// What the launch learnt before the step, when it stopped waiting for an earlier copy that still
// held the data folder's single-instance lock: that copy said it was ending (StillEnding), or it
// never answered (Silent: a copy whose hung thread holds it past its end, or one that hangs).
enum class EarlierCopy { None, StillEnding, Silent };

// Runs the step; answers an error only when the shell cannot take the menu off the windows or the
// recovery window itself cannot be opened (the launch then fails). Start-up failures the user can
// act on open the recovery window and answer success; a main window that cannot be opened shows
// "Palisor can't start" and ends the program through the shell with exit code 1. A launch that met
// a copy still ending, or one that never answered, takes no lock beside it and shows the recovery
// window with what that copy's note says (the folders it waits on); without a note, a copy that
// said it was ending is still ending, and a silent one is running. Only a launch that holds the instance lock clears the data folder's
// leftovers (the ending note, durable writes', conversions' and dictations').
std::expected<void, std::string> setup_app(const AppHandle& app, const StartupPorts& ports,
                                           EarlierCopy earlier = EarlierCopy::None);

}  // namespace palisor::startup

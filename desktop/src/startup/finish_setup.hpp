// Finishing a start with an opened database: DbState registered, the bundle inbox cleaned up (by
// the instance lock's holder only), the companion bridge and the automatic-backup ticker started,
// then the main window opened. Called on the main thread by the set-up step (and later by the
// recovery window's restore).
#pragma once

#include "core/app_handle.hpp"
#include "db/state.hpp"
#include "platform/shell/shell_port.hpp"
#include "startup/startup_ports.hpp"

#include <expected>
#include <memory>
#include <string>

namespace palisor::startup {

// The main window as the configuration's "main" entry describes it, or the failure text when the
// configuration has none.
std::expected<shell::WindowSpec, std::string> main_window_spec(const config::AppContext& context);

// Registers `db` (an earlier DbState stays), runs the start-up work and opens the main window;
// answers "Palisor could not open its window: {}" when the window cannot be opened. The program
// counts as started once DbState is registered, whatever follows.
std::expected<void, std::string> finish_setup(const AppHandle& app, std::shared_ptr<db::DbState> db,
                                              const StartupPorts& ports);

}  // namespace palisor::startup

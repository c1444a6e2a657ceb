// Clicks on the program's menu entries: each becomes a "menu://" event to every window, Exit
// starts the exit request of app_exit, and Local AI gets its mark put back (the page decides
// whether local AI is on) before its event. Main thread, called by the shell once per click.
#pragma once

#include "core/app_handle.hpp"

#include <string>
#include <string_view>

namespace palisor::menu {

// Does what the clicked id asks; an id the program does not know does nothing and logs nothing.
void handle_menu_event(const AppHandle& app, const std::string& id);

// Emits `event` with a null payload to every window; a failure is one Error record
// "menu: failed to emit {event}: {error}" (target palisor_lib::menu) and the click is lost.
void emit_menu_event(const AppHandle& app, std::string_view event);
// Emits "menu://zoom" with the direction ("in", "out", "reset") as its payload; fails the same way.
void emit_zoom(const AppHandle& app, std::string_view direction);
// Sets Local AI's mark to the stored ai_enabled; a refusal of the facility is one Error record
// "menu: failed to reset Local AI check: {error}". Without MenuHandles it does nothing.
void reset_local_ai_check(const AppHandle& app);

}  // namespace palisor::menu

// The menu's commands: set_menu_state and show_title_menu.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::menu {

std::vector<command::CommandSpec> menu_commands();

}  // namespace palisor::menu

/*
 * Joins both menu command lists into one, set_menu_state before show_title_menu, moving each spec
 * across.
 */
#include "menu/commands.hpp"

#include "menu/menu_state.hpp"
#include "menu/title_menu.hpp"

namespace palisor::menu {

std::vector<command::CommandSpec> menu_commands() {
  std::vector<command::CommandSpec> commands = menu_state_commands();
  for (auto& command : title_menu_commands()) commands.push_back(std::move(command));
  return commands;
}

}  // namespace palisor::menu

// show_title_menu: the page's title bar pops up one submenu of the application menu (TitleMenus)
// under its title. The popup runs on the main thread; the command answers null once it closed,
// whether an entry was chosen (its click reaches handle_menu_event first) or not. Its answer is
// deferred: no thread waits while the popup is open.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::menu {

// The submenu id of a title name ("file" -> "menu.file", "edit", "view", "help"), matched exactly.
std::optional<std::string_view> title_submenu_id(std::string_view name);
// The title names that title_submenu_id knows, in order.
std::vector<std::string_view> title_menu_names();

// The commands show_title_menu.
std::vector<command::CommandSpec> title_menu_commands();

}  // namespace palisor::menu

// TitleMenus: the application menu that the set-up step took off every window, from which the
// page's title bar pops up its submenus. Registered once, only when the shell answered a menu;
// the menu inside is the one set_menu_state changes.
#pragma once

#include "platform/shell/menu/menu_model.hpp"

#include <memory>
#include <string_view>

namespace palisor::startup {

struct TitleMenus {
  static constexpr std::string_view state_name = "TitleMenus";
  std::shared_ptr<const shell::AppMenu> menu;  // never null
};

}  // namespace palisor::startup

#include "menu/title_menu.hpp"

#include "menu/app_menu.hpp"
#include "startup/title_menus.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace palisor::menu {

namespace {

using Done = command::Completion<void>;

// On the main thread: checks the calling window and shows the popup; the call is answered once
// the popup has closed. Should the shell drop the popup unclosed (its event loop ended), the last
// copy of `done` goes with it and the call is answered that it ended without an answer.
void show_on_main(const AppHandle& app, const Done& done, const std::string& window, const shell::MenuHandle& submenu,
                  std::int32_t x, std::int32_t y) {
  const std::vector<std::string> open = app.shell().window_labels();
  if (std::find(open.begin(), open.end(), window) == open.end()) {
    done.answer(command::error_text("title menu: the calling window is not open"));
    return;
  }
  auto shown = app.shell().popup_menu(window, submenu, x, y, [done] { done.answer({}); });
  if (!shown) {
    done.answer(command::error_text(std::move(shown.error())));
    return;
  }
  // Only the user's next move ends the call now (a choice, a dismissal, the window closed: in the
  // headless shell, a later input line).
  done.waits_on_input(true);
}

// Looks the submenu up and hands the popup to the main thread; holds no thread while it is open.
void show_title_menu(const Done& done, const AppHandle& app, const std::string& window, const std::string& name,
                     std::int32_t x, std::int32_t y) {
  const std::optional<std::string_view> id = title_submenu_id(name);
  if (!id) {
    done.answer(command::error_text("unknown title menu: " + name));
    return;
  }
  auto titles = app.try_state<startup::TitleMenus>();
  if (!titles) {
    done.answer(command::error_text("title menus exist only on Windows"));
    return;
  }
  const auto& entries = titles->menu->entries;
  auto found = std::find_if(entries.begin(), entries.end(), [&](const shell::MenuHandle& e) { return e->id() == *id; });
  if (found == entries.end() || (*found)->kind() != shell::MenuEntryKind::Submenu) {
    done.answer(command::error_text("title menu " + name + " was not built"));
    return;
  }
  app.shell().post_to_main([app, done, window, submenu = *found, x, y] { show_on_main(app, done, window, submenu, x, y); });
}

}  // namespace

// The title menus by name, and the submenu each pops up.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTitleMenus = {{
    {"file", ids::kFileMenu},
    {"edit", ids::kEditMenu},
    {"view", ids::kViewMenu},
    {"help", ids::kHelpMenu},
}};

std::optional<std::string_view> title_submenu_id(std::string_view name) {
  for (const auto& [title, id] : kTitleMenus) {
    if (name == title) return id;
  }
  return std::nullopt;
}

std::vector<std::string_view> title_menu_names() {
  std::vector<std::string_view> names;
  for (const auto& title : kTitleMenus) names.push_back(title.first);
  return names;
}

std::vector<command::CommandSpec> title_menu_commands() {
  std::vector<command::CommandSpec> commands;
  commands.push_back(command::make_deferred_command(
      "show_title_menu",
      [](Done done, std::string window, std::string name, std::int32_t x, std::int32_t y, AppHandle app) {
        show_title_menu(done, app, window, name, x, y);
      },
      command::CallingWindow{}, command::Text{"name"}, command::Integer<std::int32_t>{"x"},
      command::Integer<std::int32_t>{"y"}, command::App{}));
  return commands;
}

}  // namespace palisor::menu

/*
 * Routes a command from call() through the fake shell to the dispatcher's handler, and a menu
 * event to the program's own handler with a copy of the app handle. Once install() has built the
 * menu, an observer turns model changes into lines under mutex_, and take_lines() empties them
 * under the same lock.
 */
#include "menu_world.hpp"

#include "core/command_table.hpp"
#include "menu/commands.hpp"
#include "menu/menu_events.hpp"
#include "platform/shell/menu/menu_json.hpp"

#include <gtest/gtest.h>

namespace palisor::testing {

MenuWorld::MenuWorld()
    : registry_(std::make_shared<StateRegistry>()),
      shell_(std::make_shared<FakeShell>()),
      runtime_(std::make_shared<Runtime>(clock_)),
      app_(registry_, shell_, runtime_, std::make_shared<const config::AppContext>()),
      dispatcher_(std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(menu::menu_commands()), app_)) {
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher_->handler();
  handlers.menu_event = [app = app_](const std::string& id) { menu::handle_menu_event(app, id); };
  shell_->set_handlers(std::move(handlers));
  shell::WindowSpec main;
  main.label = "main";
  (void)shell_->create_window(main);
}

MenuWorld::~MenuWorld() {
  // The observer captures this and the invoke handler comes from dispatcher_, so both are detached
  // before the runtime stops and the members are destroyed.
  model().set_observer(nullptr);
  shell_->set_handlers({});
  runtime_->shutdown();
}

void MenuWorld::install(shell::MenuFacility* facility) {
  auto installed = menu::install_app_menu(app_, facility ? *facility : model());
  ASSERT_TRUE(installed) << installed.error();
  // Set after the build, so the changes made by the installation itself leave no line.
  model().set_observer([this](const shell::MenuChange& change) {
    std::lock_guard lock(mutex_);
    lines_.push_back(shell::menu_change_json(change).dump());
  });
}

shell::CallAnswer MenuWorld::call(const std::string& command, const shell::Json& args, const std::string& window) {
  return shell_->call(command, args, window).wait();
}

std::vector<std::string> MenuWorld::take_lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

std::string MenuWorld::menu_text() {
  auto menu = shell_->installed_menu();
  if (!menu) return "none";
  return shell::menu_entries_json(model().view(*menu)).dump();
}

}  // namespace palisor::testing

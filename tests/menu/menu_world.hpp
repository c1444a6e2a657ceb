// The program's menu over the tests' fake shell: the state registry, a runtime, the dispatcher of
// the menu's commands, and every change of the shell's menu model written as its headless line.
// Test thread only, but for the runtime's tasks.
#pragma once

#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "menu/app_menu.hpp"
#include "platform/clock/manual_clock.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_shell.hpp"

namespace palisor::testing {

class MenuWorld {
 public:
  MenuWorld();
  ~MenuWorld();

  AppHandle& app() { return app_; }
  FakeShell& shell() { return *shell_; }
  shell::MenuModel& model() { return shell_->menu_model(); }

  // Builds and installs the menu through `facility` (the shell's model when none) and keeps the
  // lines of every later change.
  void install(shell::MenuFacility* facility = nullptr);
  std::shared_ptr<menu::MenuHandles> handles() const { return app_.try_state<menu::MenuHandles>(); }

  // Calls a command from `window` and waits for its answer.
  shell::CallAnswer call(const std::string& command, const shell::Json& args, const std::string& window = "main");

  // The change lines written since the last take.
  std::vector<std::string> take_lines();

  // The installed menu as its JSON text.
  std::string menu_text();

 private:
  clock::ManualClock clock_;
  std::shared_ptr<StateRegistry> registry_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  AppHandle app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace palisor::testing

// The export commands as a page reaches them: a headless shell with its "main" window, its lines
// on test pipes, dispatching the given commands on a runtime of the given size. Its end stops the
// shell's loop and the runtime. Test thread only.
#pragma once

#include "app/embedded_assets.hpp"
#include "app/shell_services.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/clock/clock.hpp"
#include "platform/shell/headless_shell.hpp"
#include "headless_pipes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::testing {

class HeadlessCommandWorld {
 public:
  // `app_folder` is the program's folder (the file scope's and the shell's state live there).
  HeadlessCommandWorld(const std::filesystem::path& app_folder, std::vector<command::CommandSpec> commands,
                       RuntimeOptions options) {
    auto context = std::make_shared<const config::AppContext>(config::generated_context(
        std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets())));
    shell::ShellServices services = app::shell_services(*context, app_folder);
    auto scope = services.fs_scope;
    shell_ = std::make_shared<shell::HeadlessShell>(pipes_.shell_in(), pipes_.shell_out(), std::move(services));
    runtime_ = std::make_shared<Runtime>(clock::system_clock(), options);
    AppHandle app(std::make_shared<StateRegistry>(), shell_, runtime_, context, scope);
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher_->handler();
    shell_->set_handlers(std::move(handlers));
    shell::WindowSpec window;
    window.label = "main";
    window.page = "index.html";
    EXPECT_TRUE(shell_->create_window(window));
    pipes_.next();  // the window's line
    loop_ = std::thread([this] { shell_->run_event_loop(); });
  }

  ~HeadlessCommandWorld() {
    shell_->exit(0);
    loop_.join();
    runtime_->shutdown();
    dispatcher_.reset();
    shell_.reset();
  }

  HeadlessCommandWorld(const HeadlessCommandWorld&) = delete;
  HeadlessCommandWorld& operator=(const HeadlessCommandWorld&) = delete;

  void send(const nlohmann::json& line) { pipes_.send(line); }
  nlohmann::json next() { return pipes_.next(); }
  // The runtime the commands run on, for tests that ask the program's stop.
  Runtime& runtime() const { return *runtime_; }

 private:
  HeadlessPipes pipes_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread loop_;
};

}  // namespace palisor::testing

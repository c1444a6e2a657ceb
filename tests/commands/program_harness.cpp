/*
 * Wires a dispatcher and a small runtime to a fake shell, so a test's call goes in through the
 * shell's invoke handler and comes back as a pending answer that the caller waits for. The handler
 * is connected last, once the dispatcher exists.
 */
#include "program_harness.hpp"

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

namespace palisor::testing {

ProgramHarness::ProgramHarness(std::vector<command::CommandSpec> commands)
    : shell_(std::make_shared<FakeShell>()), runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{1, 1})) {
  AppHandle app(std::make_shared<StateRegistry>(), shell_, runtime_,
                std::make_shared<const config::AppContext>(config::generated_context()));
  dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), app);
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher_->handler();
  shell_->set_handlers(std::move(handlers));
}

ProgramHarness::~ProgramHarness() {
  // The handler goes first, so no call can reach the dispatcher once the runtime has stopped and
  // the members are being destroyed.
  shell_->set_handlers({});
  runtime_->shutdown();
}

shell::CallAnswer ProgramHarness::call(const std::string& command, const shell::Json& args,
                                       const std::string& window) {
  auto pending = shell_->call(command, args, window);
  EXPECT_TRUE(pending.handled) << command;
  return pending.wait();
}

std::string ProgramHarness::answer(const std::string& command, const shell::Json& args) {
  const shell::CallAnswer reply = call(command, args);
  return (reply.ok ? "ok " : "err ") + reply.value.dump();
}

// The lookup owns its map, and an unlisted name gives nullopt without a fallback to the process
// environment.
fs::EnvLookup fixed_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace palisor::testing

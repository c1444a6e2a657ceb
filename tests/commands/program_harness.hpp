// A dispatcher over a command list with the program's own application context (product name,
// version), answering through the fake shell; and an environment lookup over a fixed map.
// Test thread only.
#pragma once

#include "core/command.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/known_folders.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_shell.hpp"

namespace palisor::testing {

class ProgramHarness {
 public:
  explicit ProgramHarness(std::vector<command::CommandSpec> commands);
  ~ProgramHarness();

  // Calls the command from `window` and waits for its answer.
  shell::CallAnswer call(const std::string& command, const shell::Json& args = shell::Json::object(),
                         const std::string& window = "main");
  // The answer as "ok <json>" or "err <json>".
  std::string answer(const std::string& command, const shell::Json& args = shell::Json::object());

 private:
  clock::ManualClock clock_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// An environment that holds exactly these variables.
fs::EnvLookup fixed_environment(std::map<std::string, std::string> variables);

}  // namespace palisor::testing

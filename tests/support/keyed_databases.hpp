// Test fixtures of the database tests: a DbState over two real SQLCipher files (main and
// demonstration) in a temporary folder, keyed with a test key installed in the slot, each with
// the program's schema (every migration, or only its settings table); and a dispatcher over a
// command list, driven through the fake shell. Test thread only.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/state.hpp"
#include "platform/clock/manual_clock.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {

class KeyedDatabases {
 public:
  enum class Schema {
    SettingsOnly,  // only the settings table, exactly as the latest schema defines it (no schema_version)
    Latest,        // every migration applied by the program's runner
  };

  explicit KeyedDatabases(Schema schema = Schema::SettingsOnly);
  ~KeyedDatabases();

  std::filesystem::path main_path() const { return dir_ / "palisor.db"; }
  std::filesystem::path demo_path() const { return dir_ / "palisor_demo.db"; }
  std::shared_ptr<db::DbState> state() const { return state_; }
  // Runs SQL on the main (is_demo false) or demonstration connection, holding its lock.
  void exec(bool is_demo, const std::string& sql);

 private:
  TempDir dir_;
  std::shared_ptr<db::DbState> state_;
};

// A dispatcher over `commands` with `state` registered (when given), answering through a fake shell.
class CommandHarness {
 public:
  explicit CommandHarness(std::vector<command::CommandSpec> commands, std::shared_ptr<db::DbState> state = nullptr);
  ~CommandHarness();

  // Calls the command with these arguments and waits for its answer.
  shell::CallAnswer call(const std::string& command, const shell::Json& args);
  // The fake shell, for the events the commands emitted.
  FakeShell& shell() const { return *shell_; }
  // The managed state, for tests that register further objects before calling.
  StateRegistry& registry() const { return *registry_; }
  // The runtime the commands run on, for tests that ask the program's stop.
  Runtime& runtime() const { return *runtime_; }

 private:
  clock::ManualClock clock_;
  std::shared_ptr<StateRegistry> registry_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace palisor::testing

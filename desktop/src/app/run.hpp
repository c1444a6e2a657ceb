// The library entry of the program: builds the configuration, sets up logging, registers the
// state objects and the dispatcher, runs the set-up step and turns the shell's event loop.
#pragma once

#include <functional>
#include <vector>

namespace palisor {

namespace config {
struct AppContext;
}
namespace command {
struct CommandSpec;
}
class AppHandle;

struct RunOptions {
  // Changes the built configuration before anything reads it (test programs built from the
  // library: an update endpoint and key of their own).
  std::function<void(config::AppContext&)> adjust_context;
  // Runs on the main thread once the set-up step has opened its window, before the event loop
  // turns (test programs built from the library: a job of their own in the running program).
  std::function<void(const AppHandle&)> on_ready;
  // Commands added to the program's table (test programs built from the library: commands of
  // their own that the tests call through the shell).
  std::function<std::vector<command::CommandSpec>()> extra_commands;
};

// Runs the program on the calling (main) thread with main's arguments; answers the process exit code.
int run(int argc, char** argv);
int run(int argc, char** argv, const RunOptions& options);

}  // namespace palisor

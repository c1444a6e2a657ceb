// Dispatcher: the program's one entry for calls of program commands. It matches the name
// exactly, reads the parameters in order, runs the body at once or as a task, and sends the
// call's one answer. invoke_handler is called on the main thread; tasks answer from workers,
// deferred commands from whatever thread completes them.
#pragma once

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "platform/shell/ipc.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor {

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app);

  // Takes one call: false for a name that is no command (the call is left untouched for the
  // shell's not-found answer), true when the call is or will be answered exactly once.
  bool invoke_handler(shell::IpcCall&& call) const;

  // invoke_handler bound to a copy of this dispatcher, for the shell.
  shell::InvokeHandler handler() const;

  // The command that runs at once on the calling thread now, by its name and the window that
  // called it ("command list_sessions of window main"); any thread, for the end's record.
  std::optional<std::string> running_at_once() const;

 private:
  struct AtOnce {
    std::mutex mutex;
    std::optional<std::string> label;  // guarded by mutex
  };

  std::shared_ptr<const CommandTable> table_;  // never null
  AppHandle app_;
  std::shared_ptr<AtOnce> at_once_ = std::make_shared<AtOnce>();  // shared by every copy
};

// The answer of a call whose body threw: "command {command} failed inside the program".
std::string panicked_command_text(std::string_view command);

// The answer of a task call that arrived once the runtime was shutting down:
// "command {command} was not run: the program is stopping".
std::string stopping_command_text(std::string_view command);

}  // namespace palisor

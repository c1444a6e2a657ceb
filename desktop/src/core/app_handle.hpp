// AppHandle: what a command body, a task or a hook may reach of the running program: the
// registry of managed state, the shell port (events, windows), the shared task runtime and the
// immutable application context. A cheap copyable handle; every member is safe from any thread.
#pragma once

#include <mutex>  // before state_registry.hpp, which uses std::unique_lock without it

#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "platform/shell/permissions/path_scope.hpp"
#include "platform/shell/shell_port.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor {

class AppHandle {
 public:
  AppHandle(std::shared_ptr<StateRegistry> state, std::shared_ptr<shell::ShellPort> shell,
            std::shared_ptr<Runtime> runtime, std::shared_ptr<const config::AppContext> context,
            std::shared_ptr<shell::FsScope> fs_scope = nullptr)
      : state_(std::move(state)),
        shell_(std::move(shell)),
        runtime_(std::move(runtime)),
        context_(std::move(context)),
        fs_scope_(fs_scope ? std::move(fs_scope) : std::make_shared<shell::FsScope>(shell::PathScope())) {}

  // The registry of managed state objects.
  StateRegistry& state() const { return *state_; }
  // The managed object of type T, or null when none is registered.
  template <ManagedState T>
  std::shared_ptr<T> try_state() const { return state_->get<T>(); }

  // The desktop application shell.
  shell::ShellPort& shell() const { return *shell_; }
  // Sends an event to one window (by label) or to every window; answers the shell's error when
  // the event could not be sent.
  std::expected<void, std::string> emit(const std::string& event, const shell::OrderedJson& payload,
                                        const std::optional<std::string>& target = std::nullopt) const {
    return shell_->emit(event, payload, target);
  }

  // The shared task runtime (worker pool and blocking pool).
  Runtime& runtime() const { return *runtime_; }
  std::shared_ptr<Runtime> runtime_ptr() const { return runtime_; }

  // The application context built at start-up; immutable.
  const config::AppContext& context() const { return *context_; }

  // The file-system scope of the pages, with the paths their dialogs admitted: is_allowed() tells
  // whether a path a page names is one the shell would let it touch. The shell holds the same one.
  shell::FsScope& fs_scope() const { return *fs_scope_; }

 private:
  std::shared_ptr<StateRegistry> state_;          // never null
  std::shared_ptr<shell::ShellPort> shell_;       // never null
  std::shared_ptr<Runtime> runtime_;              // never null
  std::shared_ptr<const config::AppContext> context_;     // never null
  std::shared_ptr<shell::FsScope> fs_scope_;              // never null; empty unless given
};

}  // namespace palisor

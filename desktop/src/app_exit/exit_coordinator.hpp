// How the program ends: the exit coordinator behind quit_app and restart_app (one exit at a
// time), the stop of the child programs (once per process) and the handler of the shell's
// exit-requested event, which refuses an exit while one is coordinated or while a restore from
// the recovery window runs. The coordinator runs on a thread of its own (never on a pool that
// other work can fill); the handler on the main thread; the children's stop on either.
#pragma once

#include "app_exit/exit_flags.hpp"
#include "core/app_handle.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/shell/shell_port.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace palisor::app_exit {

// What the coordinator leaves to be done once its command has answered.
enum class ExitEnd { None, Exit, Restart };

// Where an update is installed: the file operations and the resolved path of the running program
// (none when it cannot be read).
struct InstallSeams {
  fs::FsOps* files = nullptr;  // null: the real ones
  std::function<std::optional<std::filesystem::path>()> executable;  // empty: /proc/self/exe
};

// Takes the downloaded update out of PendingUpdate and, when there was one, stops the children
// and installs it into the program's install tree (a failure is logged; the exit goes on). A
// successful install makes a later restart start the new version.
void install_pending_update(const AppHandle& app, ExitFlags& flags = process_exit_flags(), const InstallSeams& seams = {});

// Steps one to three of an exit or restart: refuses a second run while one is in progress (Info
// record; answers None), installs a downloaded update when asked, clears the in-progress flag and
// answers whether to exit or to restart.
ExitEnd exit_coordinator(const AppHandle& app, bool restart, bool install, ExitFlags& flags = process_exit_flags(),
                         const InstallSeams& seams = {});

// The program a restart must start, when an update was installed (else this one).
std::optional<std::filesystem::path> restart_program(ExitFlags& flags = process_exit_flags());

// Asks the shell for the end the coordinator chose: an exit with code 0 or a restart.
void end_program(const AppHandle& app, ExitEnd end);

// The program's ending in two steps, each done once. The first, begin_children_shutdown, asks the
// program's stop of the runtime (every long job ends as its cancel ends it), kills the inference
// child (an error of the kill is ignored) and posts the shutdown request on the bridge's command
// channel when one is present (a failed send is ignored); it waits for nothing, so it runs on the
// main thread the moment an exit is allowed. The second, finish_children_shutdown, waits at most
// `limit` (and never more than the helper's stop grace and a second) for the bridge's supervisor
// to end, which gives the helper that grace to end by itself; then it stops the bundle worker and,
// in the copy that holds the instance lock, sweeps the leftover dictation files (ending_copy);
// answers false when the bundle receiver was still busy at the limit (it is left running, and the
// program must then end without taking down its state).
void begin_children_shutdown(const AppHandle& app, ExitFlags& flags = process_exit_flags());
bool finish_children_shutdown(const AppHandle& app, clock::Duration limit, ExitFlags& flags = process_exit_flags());
// Both steps, the second with its whole bound; later calls do nothing.
void shutdown_children_at_exit(const AppHandle& app, ExitFlags& flags = process_exit_flags());

// Whether an exit asked now would be refused: a recovery-window restore runs or an exit is
// coordinated.
bool exit_refused_now(const AppHandle& app, ExitFlags& flags = process_exit_flags());

// The shell's exit-requested event: false (refused) while a recovery-window restore runs or an
// exit is coordinated; otherwise calls `on_allowed` (the program's ending begins: later starts are
// no longer taken over), then begins the children's shutdown, and answers true.
bool handle_exit_requested(const AppHandle& app, const shell::ExitRequest& request,
                           ExitFlags& flags = process_exit_flags(), const std::function<void()>& on_allowed = {});

}  // namespace palisor::app_exit

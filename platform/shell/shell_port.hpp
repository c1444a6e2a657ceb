// ShellPort: what the program asks of the desktop application shell (windows, events, message
// boxes, menus, the event loop, exit and restart). Implementations: the headless shell (JSON
// lines on the standard streams), the test fake, and the GTK shell (platform/shell/gtk). emit(),
// post_to_main(), exit(), restart(), with_webview() and the window requests may be called from any
// thread; the other operations run on the main thread.
#pragma once

#include "platform/shell/ipc.hpp"
#include "platform/shell/menu/menu_model.hpp"
#include "platform/shell/webview_control.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::shell {

struct WindowSpec {
  std::string label;        // "main", "recovery", "print-preview-…"
  std::string page;         // embedded page, for example "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool centered = true;
};

enum class PageLoadPhase { Started, Finished };

// What the shell's exit-requested event carries: the code of an exit() (none for the shell's own
// request: the last window closed, an exit asked of the shell), and whether it is the shell's
// own restart, whose refusal the shell ignores.
struct ExitRequest {
  std::optional<int> code;
  bool restart = false;
};

// How a command bears on the end of the program (see ShellHandlers::exit_role).
enum class CommandExitRole { None, AlwaysTaken, Quits, Restarts };

// What the shell tells the program about outside of command calls.
struct ShellHandlers {
  InvokeHandler invoke;                                                   // every program command
  std::function<void(const std::string& window, PageLoadPhase)> page_load;
  // A click on an entry of the application menu, in its bar or in a popup of one of its
  // submenus, on the main thread; for a check item after its mark flipped.
  std::function<void(const std::string& item_id)> menu_event;
  // The exit-requested event, on the main thread, before every exit and restart (the last window
  // closed, an exit asked of the shell, exit(), restart()); answer false to refuse the exit.
  std::function<bool(const ExitRequest&)> exit_requested;
  // An exit or restart was taken, on the thread that took it, before the main thread acts on it:
  // exit() and restart() from any thread, and an exit line the shell's input reader saw while
  // the main thread was still busy. The exit-requested event follows on the main thread.
  std::function<void(bool restart)> exit_taken;
  // How a command bears on the end of the program, asked on any thread: the shell takes a call of
  // any but None whatever other calls are open, and a call of Quits or Restarts is an exit taken.
  std::function<CommandExitRole(const std::string& command)> exit_role;
  // A warning for the program's log (what the shell's output had to drop), on any thread.
  std::function<void(const std::string& message)> warn;
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Installs the program's handlers; called once before the event loop runs.
  virtual void set_handlers(ShellHandlers handlers) = 0;

  // Sends an event to one window (target = its label) or to every window (no target). Answers the
  // shell's error text when the event cannot reach the windows (the shell's output is closed).
  virtual std::expected<void, std::string> emit(const std::string& event, const OrderedJson& payload,
                                                const std::optional<std::string>& target = std::nullopt) = 0;

  virtual std::expected<void, std::string> create_window(const WindowSpec& request) = 0;
  // Closes the window at the program's request (no close guard is asked).
  virtual void close_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Installs the close guard of one window: asked on the main thread when the user asks to close
  // it; false keeps it open. Dropped when the window closes.
  virtual void on_close_requested(const std::string& label, std::function<bool()> may_close) = 0;
  // Restores the window if it is minimised, makes it visible, gives it the focus; each answers
  // the shell's error when the window cannot take the request (it is gone or closing).
  virtual std::expected<void, std::string> unminimize_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;

  // A native error message box with one OK button; returns when the user dismissed it.
  virtual void show_error_box(const std::string& title, const std::string& text) = 0;

  // Hands a file to the system's default handler of its type and returns without waiting for it;
  // the error is the system's description of a failure.
  virtual std::expected<void, std::string> open_document(const std::string& path) = 0;

  // The shell's menu facility: every menu it shows is made and changed through it.
  virtual MenuFacility& menus() = 0;
  // Installs `menu` (made by menus()) as the application menu; on the main thread, once, while
  // the application is built. Its entries' clicks reach the menu_event handler from then on.
  virtual std::expected<void, std::string> install_app_menu(std::shared_ptr<const AppMenu> menu) = 0;
  // Takes the application menu off every window that shows it and answers it (none when no menu
  // was installed); its entries can still be clicked in popups. Main thread.
  virtual std::expected<std::shared_ptr<const AppMenu>, std::string> remove_menu() = 0;
  // Pops `submenu` up over the window `window` with its top-left corner at (x, y) physical pixels
  // from the top-left corner of the window's client area (negative values lie left of or above
  // it). Main thread. Returns once the popup is shown; a choice reaches the menu_event handler
  // first, then `closed` runs once on the main thread when the popup has closed, chosen or
  // dismissed. On failure nothing is shown and `closed` is dropped without running; a popup
  // whose event loop ends before it closed drops it too.
  virtual std::expected<void, std::string> popup_menu(const std::string& window, const MenuHandle& submenu,
                                                      std::int32_t x, std::int32_t y,
                                                      std::function<void()> closed) = 0;

  // Runs fn on the main thread (the event loop's thread) as soon as it turns.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Turns the event loop on the calling (main) thread until exit; answers the exit code.
  virtual int run_event_loop() = 0;
  // Asks to end the event loop with this exit code (from any thread): the exit-requested event
  // is raised first on the main thread, and a refused exit does not happen.
  virtual void exit(int code) = 0;
  // Ends the event loop for a restart of the program (from any thread): the exit-requested event
  // is raised first, its refusal ignored. The caller of run_event_loop starts the program again.
  virtual void restart() = 0;
  // Whether the event loop ended for restart(); read after run_event_loop returned.
  virtual bool restart_requested() const = 0;

  // Whether the windows show pages in web views (the GTK shell); a shell without them has no
  // webview settings or permission requests to answer.
  virtual bool shows_webviews() const { return false; }
  // Runs `task` on the main thread with the web view of one window (from any thread); the task
  // gets the shell's error when the window or its web view is gone.
  virtual void with_webview(const std::string& label, WebViewTask task) {
    (void)label;
    post_to_main([task = std::move(task)] { task(std::unexpected(std::string("this shell shows no web views"))); });
  }
};

}  // namespace palisor::shell

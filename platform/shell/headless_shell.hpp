// HeadlessShell: the ShellPort for machines without a display and for end-to-end tests. It reads
// one JSON object a line from an input descriptor (calls, page loads, menu clicks, window closes,
// exit requests, page requests, shell operations) and writes one JSON object a line to an output
// descriptor (answers, responses, events, windows, message boxes, errors, the exit code);
// docs/headless-protocol.md lists every line. run_event_loop() runs on the main thread, which acts
// on each line itself; a thread of the shell's own reads the input ahead of it (bounded), so an
// exit line is taken (exit_taken) the moment it comes, whatever the main thread is doing. Past
// the calls that may wait for their answers, a further call is answered at once. emit(),
// post_to_main(), exit() and call replies may come from any thread; output lines are written
// whole under one lock, and into a pipe whole or not at all. When the loop ends, every call still
// unanswered is answered "command {name} ended without an answer" (or the words its command gave
// for its end) before the exit line. Once an exit is asked no writer waits for an output nobody
// reads: what it does not take is kept (in order, bounded; past the bound later lines are dropped
// whole and the count is logged, an answer to an id leaving its refusal with the id in its place),
// and the exit line goes out if the output takes it within the exit's output wait, the last share
// of which the line being written gives up for the refusals and the exit line; then the loop ends
// all the same. An exit refused resumes the output as before.
#pragma once

#include "platform/shell/shell_operations.hpp"
#include "platform/shell/shell_port.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace palisor::shell {

class HeadlessShell final : public ShellPort {
 public:
  // Lines are read from `in_fd` and written to `out_fd`; the shell closes neither and leaves their
  // flags as they are. SIGPIPE is ignored for the process, so a reader that went away drops output
  // instead of killing it. `services` carry the Base64 codec of byte payloads (required) and what
  // page requests and shell operations need. `exit_output_wait` is how long the last lines wait
  // for the output to take them, from the moment the exit was asked (or the input ended).
  HeadlessShell(int in_fd, int out_fd, ShellServices services,
                std::chrono::milliseconds exit_output_wait = std::chrono::seconds(2));
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  void set_handlers(ShellHandlers handlers) override;
  // Fails once the output is closed or broken (a write to it failed, or the exit line was written).
  // A line the loop's thread holds for its batch is written later; a failure of that write is
  // answered by the next emit.
  std::expected<void, std::string> emit(const std::string& event, const OrderedJson& payload,
                                        const std::optional<std::string>& target = std::nullopt) override;
  std::expected<void, std::string> create_window(const WindowSpec& window) override;
  void close_window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  // A refused close writes {"close_refused": "<label>"}.
  void on_close_requested(const std::string& label, std::function<bool()> may_close) override;
  // Each writes its line ({"window_unminimized": …}, {"window_shown": …}, {"window_focused": …});
  // a label no open window has is the error "no open window has that label".
  std::expected<void, std::string> unminimize_window(const std::string& label) override;
  std::expected<void, std::string> show_window(const std::string& label) override;
  std::expected<void, std::string> focus_window(const std::string& label) override;
  // Writes the message box line and answers at once, as if it was dismissed.
  void show_error_box(const std::string& title, const std::string& text) override;
  // Writes the line {"document_opened": "<path>"}; there is no viewer to start.
  std::expected<void, std::string> open_document(const std::string& path) override;
  // The menu lines: {"app_menu": […]} once installed, then one {"menu_op": …} per change of the
  // model (menu_json.hpp), {"popup": {"window", "menu", "x", "y"}} per popup. The menu stays
  // clickable and is still the one a snapshot shows after remove_menu(). A popup closes on
  // {"popup_closed": true}, after a choice ({"menu": "<id>"}), and with its window.
  MenuFacility& menus() override;
  std::expected<void, std::string> install_app_menu(std::shared_ptr<const AppMenu> menu) override;
  std::expected<std::shared_ptr<const AppMenu>, std::string> remove_menu() override;
  // One popup at a time: another while one is open fails, as does a window that is not open.
  std::expected<void, std::string> popup_menu(const std::string& window, const MenuHandle& submenu, std::int32_t x,
                                              std::int32_t y, std::function<void()> closed) override;
  void post_to_main(std::function<void()> fn) override;
  // Turns the loop until an exit is allowed or until the input ends and every call taken has been
  // answered, or those left wait on what only a later input could bring (then 0, those answered as
  // at an exit); writes the exit line (the restarting line after restart()) and answers the exit
  // code.
  int run_event_loop() override;
  // A refused exit writes {"exit_refused": true}.
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override;

  struct Core;  // shared with every pending reply

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace palisor::shell

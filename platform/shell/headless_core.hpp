// The state the headless shell shares with every pending reply: its input reader, its output,
// the calls taken and not yet answered, the windows, the menus and the work posted for the loop.
// The loop (headless_loop.cpp) takes the lines in order and ends the calls at the end; the line
// handlers and the ShellPort operations are in headless_shell.cpp. Internal to the shell.
#pragma once

#include "platform/shell/headless_input.hpp"
#include "platform/shell/headless_output.hpp"
#include "platform/shell/headless_shell.hpp"
#include "platform/shell/long_line_worker.hpp"
#include "platform/shell/menu/menu_model.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {

inline constexpr std::size_t kHeadlessLongLineBytes = 1u << 20;  // after such a line, freed memory goes back

struct HeadlessShell::Core : std::enable_shared_from_this<Core>, HeadlessInput::Listener {
  struct Reply;

  Core(int in, int out, ShellServices services, std::chrono::milliseconds output_wait);
  ~Core() override;

  int wake = -1;  // eventfd: work posted, an exit asked or a call answered from another thread
  HeadlessOutput output;
  HeadlessInput input;

  std::atomic<std::thread::id> loop_thread{};  // the thread turning the loop, while it turns
  bool hold_output = true;  // loop thread only: false while a long line is acted on

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // work for the main loop
  std::size_t pending = 0;                  // calls taken and not yet answered
  std::size_t pending_bytes = 0;            // the line bytes of those calls
  std::size_t replies_in_writing = 0;       // of those, the calls whose answer is being written
  std::size_t waiting_on_input = 0;         // of those, the calls that only a later input could end
  std::size_t waiting_on_input_bytes = 0;   // the line bytes of those calls
  std::vector<std::weak_ptr<Reply>> replies;  // every reply that may still be unanswered
  bool loop_done = false;
  std::optional<int> exit_code;
  bool restarting = false;  // the loop ends for a restart
  std::vector<std::string> windows;  // labels, in creation order
  std::map<std::string, std::function<bool()>> close_guards;  // by window label
  // What the reader and other threads call of the handlers, copied under `mutex` when set.
  std::function<void(bool)> exit_taken_handler;
  std::function<CommandExitRole(const std::string&)> exit_role_handler;
  std::function<void(const std::string&)> warn_handler;
  std::atomic<bool> trim_wanted{false};  // a long line's memory was freed with no worker: the loop trims
  LongLineWorker long_lines;             // parses, frees and trims for the lines of 1 MiB or more

  ShellHandlers handlers;  // set before the loop turns; read on the main thread
  ShellOperations ops;     // page requests and the shell's own operations

  MenuModel menus;
  std::shared_ptr<const AppMenu> app_menu;  // main thread: set once by install_app_menu
  // The popup shown now, if any; guarded by `mutex`.
  struct Popup {
    std::string window;
    std::function<void()> closed;
  };
  std::optional<Popup> popup;

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread.load(std::memory_order_relaxed); }
  void wake_loop();

  // The output (headless_shell.cpp): the loop's own thread holds its lines for one write.
  void write_line(const OrderedJson& value);
  void write_error(const std::string& text);
  void flush() { output.flush(); }
  // Logs how many lines the output had to drop, once for each time it did.
  void report_dropped(std::string_view when);
  // The exit was refused: writers wait for the output again.
  void end_ending();
  // An exit was taken (any thread): the program hears it at once, and no writer waits any more.
  void exit_taken(bool restart);

  // The reader's listener.
  void input_came() override { wake_loop(); }
  CommandExitRole exit_role(const std::string& command) const override;
  bool window_open(const std::string& label) const override { return window_is_open(label); }
  void exit_line(bool restart) override;
  void refused(const std::vector<OrderedJson>& lines) override;

  // The loop (headless_loop.cpp).
  int run_loop();
  void post(std::function<void()> fn);
  void request_exit(int code);
  void call_finished(std::size_t line_bytes);
  void count_input_waiter(std::size_t line_bytes, bool waits);
  bool room_for(std::size_t line_bytes) const;
  bool calls_full() const;
  bool take_input(InputLines& lines, bool& input_ended);
  bool run_posted();
  bool exit_asked() const;
  void handle_line(char* data, std::size_t size);

  // The lines (headless_shell.cpp).
  void act_on(Json& value, std::size_t size, Json& leftover);
  bool window_is_open(const std::string& label) const;
  void handle_call(Json& line, std::size_t line_bytes, Json& leftover);
  struct Addressed {
    Json id;
    std::string window;
    std::string text;
  };
  std::optional<Addressed> addressed(const Json& line, std::string_view kind, const char* member);
  void handle_request(const Json& line);
  void handle_shell_op(const Json& line);
  std::expected<void, std::string> open_window(const WindowSpec& request);
  void handle_page_load(const Json& line);
  void handle_menu(const Json& line);
  void handle_popup_closed();
  void write_menu_snapshot();
  bool close_popup(const std::optional<std::string>& window);
  std::expected<void, std::string> open_popup(const std::string& window, const MenuHandle& submenu, std::int32_t x,
                                              std::int32_t y, std::function<void()> closed);
  void handle_close(const Json& line);
  void ask_exit(const ExitRequest& request);
  void ask_restart();
  std::expected<void, std::string> window_request(const char* member, const std::string& label);
  bool remove_window(const std::string& label);
};

// The one answer of one call; a reply dropped unanswered answers an error so the caller is never
// left waiting on a call the program forgot.
struct HeadlessShell::Core::Reply {
  std::shared_ptr<Core> core;
  Json id;
  std::string command;
  std::size_t line_bytes;
  std::atomic<bool> answered{false};
  bool reserved = false;        // the answer is taken by its caller and not yet sent; guarded by core->mutex
  bool waits_on_input = false;  // guarded by the core's mutex
  std::optional<CallAnswer> ending_answer;  // what end_unanswered sends; guarded by the core's mutex

  Reply(std::shared_ptr<Core> c, Json i, std::string cmd, std::size_t bytes)
      : core(std::move(c)), id(std::move(i)), command(std::move(cmd)), line_bytes(bytes) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(CallAnswer answer);
  // The loop's end: answers the call as ended unless it was answered, or reserved by its caller.
  void end_unanswered();
  bool reserve();
  void set_waits_on_input(bool waits);
  void set_ending_answer(CallAnswer answer);

 private:
  void write(CallAnswer answer);
};

}  // namespace palisor::shell

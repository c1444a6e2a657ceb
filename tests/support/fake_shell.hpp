// FakeShell: a ShellPort for unit tests. It records events, windows, window requests and message
// boxes, runs posted work when the test turns it (run_posted), and calls the installed handlers
// on the test's behalf (call, page_load, menu, request_exit, request_close). exit() and restart()
// ask the exit-requested handler on the calling thread. Recording is safe from any thread.
#pragma once

#include "platform/shell/shell_port.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {

class FakeShell final : public shell::ShellPort {
 public:
  struct Event {
    std::string name;
    shell::OrderedJson payload;
    std::optional<std::string> target;
  };
  struct MessageBox {
    std::string title;
    std::string text;
  };
  // A call in flight: the answer arrives once, possibly from another thread.
  struct PendingCall {
    struct Reply {
      std::promise<shell::CallAnswer> promise;
      std::atomic<int> count{0};      // how many times the reply was sent
      std::thread::id thread;         // the thread that sent the first answer
    };
    bool handled = false;             // what the invoke handler answered
    std::shared_future<shell::CallAnswer> answer;
    std::shared_ptr<Reply> reply;
    // Blocks until the answer arrives; answers it.
    shell::CallAnswer wait() const { return answer.get(); }
    int answer_count() const { return reply->count.load(); }
    // The thread that answered; only meaningful once wait() returned.
    std::thread::id answered_on() const { return reply->thread; }
  };

  void set_handlers(shell::ShellHandlers handlers) override;
  // Records the event, or answers the error set by fail_emits (and records nothing).
  std::expected<void, std::string> emit(const std::string& event, const shell::OrderedJson& payload,
                                        const std::optional<std::string>& target = std::nullopt) override;
  // From now on every emit fails with `error` (none: emits are recorded again).
  void fail_emits(std::optional<std::string> error);
  std::expected<void, std::string> create_window(const shell::WindowSpec& window) override;
  void close_window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  void on_close_requested(const std::string& label, std::function<bool()> may_close) override;
  // Recorded as "unminimize:<label>", "show:<label>", "focus:<label>"; a window that is not open,
  // or one named by fail_window_requests, answers an error (recorded too).
  std::expected<void, std::string> unminimize_window(const std::string& label) override;
  std::expected<void, std::string> show_window(const std::string& label) override;
  std::expected<void, std::string> focus_window(const std::string& label) override;
  void fail_window_requests(std::optional<std::string> label);
  std::vector<std::string> window_requests() const;
  void show_error_box(const std::string& title, const std::string& text) override;
  // Records the path; fails with the text set by fail_open_documents().
  std::expected<void, std::string> open_document(const std::string& path) override;
  // The menu facility is a real MenuModel; the installed menu and every popup are recorded.
  shell::MenuFacility& menus() override { return menus_; }
  shell::MenuModel& menu_model() { return menus_; }
  std::expected<void, std::string> install_app_menu(std::shared_ptr<const shell::AppMenu> menu) override;
  // Answers the installed menu, or the error set by fail_menu_removal.
  std::expected<std::shared_ptr<const shell::AppMenu>, std::string> remove_menu() override;
  void fail_menu_removal(std::optional<std::string> error);
  std::shared_ptr<const shell::AppMenu> installed_menu() const;
  // Records the popup while it is open (one at a time); a window that is not open is an error.
  std::expected<void, std::string> popup_menu(const std::string& window, const shell::MenuHandle& submenu,
                                              std::int32_t x, std::int32_t y, std::function<void()> closed) override;
  struct Popup {
    std::string window;
    std::string menu;  // the submenu's id
    std::int32_t x = 0, y = 0;
  };
  // The popups shown so far, in order.
  std::vector<Popup> popups() const;
  // Whether a popup is open now.
  bool popup_open() const;
  // The user chooses `item_id` in the open popup (a menu click), then the popup closes; with no id
  // the user dismisses it. Answers false when no popup is open.
  bool close_popup(const std::optional<std::string>& item_id = std::nullopt);
  void post_to_main(std::function<void()> fn) override;
  // Runs posted work until an exit is allowed; answers the exit code.
  int run_event_loop() override;
  // Asks the exit-requested handler; an allowed exit keeps its code, a refusal is counted.
  void exit(int code) override;
  // Asks the handler, ignores its answer and ends like an exit with code 0.
  void restart() override;
  bool restart_requested() const override;
  int refused_exits() const;
  // Web views: once one is set the shell shows web views, and with_webview posts a task that gets
  // the web view set for the label (a window without one: "no open window has that label").
  void set_webview(const std::string& label, shell::WebViewControl* view);
  bool shows_webviews() const override;
  void with_webview(const std::string& label, shell::WebViewTask task) override;

  // Delivers a call to the invoke handler from window `window` with a JSON payload or raw bytes.
  PendingCall call(const std::string& command, shell::Json args, const std::string& window = "main");
  PendingCall call_bytes(const std::string& command, shell::Bytes body, const std::string& window = "main");
  // Sends a page-load event or a menu click to the installed handlers.
  void page_load(const std::string& window, shell::PageLoadPhase phase);
  void menu(const std::string& item_id);
  // Asks the exit-request handler; answers what it decided.
  bool request_exit();
  // The user asks to close the window: its close guard decides; answers whether it closed.
  bool request_close(const std::string& label);
  // Runs the work posted so far; answers how many items ran.
  int run_posted();

  std::vector<Event> events() const;
  std::vector<MessageBox> message_boxes() const;
  std::vector<std::string> opened_documents() const;
  void fail_open_documents(std::optional<std::string> error);
  std::optional<int> exit_code() const;

 private:
  PendingCall deliver(shell::IpcCall call);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  shell::ShellHandlers handlers_;
  std::vector<Event> events_;
  std::vector<MessageBox> boxes_;
  std::vector<std::string> documents_;
  std::optional<std::string> document_error_;
  std::vector<std::string> windows_;
  std::deque<std::function<void()>> posted_;
  std::optional<int> exit_code_;
  bool restarting_ = false;
  int refused_exits_ = 0;
  std::optional<std::string> emit_error_;
  std::map<std::string, std::function<bool()>> close_guards_;
  shell::MenuModel menus_;
  std::shared_ptr<const shell::AppMenu> app_menu_;
  std::optional<std::string> menu_removal_error_;
  std::vector<Popup> popups_;
  std::function<void()> popup_closed_;
  bool popup_open_ = false;
  std::vector<std::string> window_requests_;
  std::optional<std::string> failing_window_;
  std::map<std::string, shell::WebViewControl*> webviews_;
  std::expected<void, std::string> window_request(const std::string& kind, const std::string& label);
  bool ask_exit(const shell::ExitRequest& request);
};

}  // namespace palisor::testing

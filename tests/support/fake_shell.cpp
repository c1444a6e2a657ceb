// The recording shell of the unit tests.
#include "fake_shell.hpp"

#include <algorithm>
#include <memory>

namespace palisor::testing {

// Handlers are swapped as one set. The methods that call one copy it out under the lock and call
// it after unlocking, because mutex_ is not recursive and a handler may well call back into the
// shell.
void FakeShell::set_handlers(shell::ShellHandlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

std::expected<void, std::string> FakeShell::emit(const std::string& event, const shell::OrderedJson& payload,
                                                 const std::optional<std::string>& target) {
  std::lock_guard lock(mutex_);
  if (emit_error_) return std::unexpected(*emit_error_);
  events_.push_back(Event{event, payload, target});
  return {};
}

void FakeShell::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_error_ = std::move(error);
}

std::expected<void, std::string> FakeShell::create_window(const shell::WindowSpec& window) {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), window.label) != windows_.end()) {
    return std::unexpected("a window labelled `" + window.label + "` already exists");
  }
  windows_.push_back(window.label);
  return {};
}

void FakeShell::close_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), label), windows_.end());
  // The guard goes with its window, so a later window created under the same label starts without
  // one.
  close_guards_.erase(label);
}

void FakeShell::on_close_requested(const std::string& label, std::function<bool()> may_close) {
  std::lock_guard lock(mutex_);
  // A second registration for a label replaces the first, and the label is not checked against the
  // open windows.
  close_guards_[label] = std::move(may_close);
}

std::expected<void, std::string> FakeShell::window_request(const std::string& kind, const std::string& label) {
  std::lock_guard lock(mutex_);
  const bool open = std::find(windows_.begin(), windows_.end(), label) != windows_.end();
  // An empty failing_window_ equals no label, so without a chosen failure only a window that is
  // not open is refused. With "main" chosen, show_window("main") records "show:main failed" even
  // while it is open.
  if (!open || failing_window_ == label) {
    window_requests_.push_back(kind + ":" + label + " failed");
    return std::unexpected("the window " + label + " cannot take the request");
  }
  window_requests_.push_back(kind + ":" + label);
  return {};
}

std::expected<void, std::string> FakeShell::unminimize_window(const std::string& label) {
  return window_request("unminimize", label);
}
std::expected<void, std::string> FakeShell::show_window(const std::string& label) { return window_request("show", label); }
std::expected<void, std::string> FakeShell::focus_window(const std::string& label) { return window_request("focus", label); }

void FakeShell::fail_window_requests(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  failing_window_ = std::move(label);
}

std::vector<std::string> FakeShell::window_requests() const {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

bool FakeShell::request_close(const std::string& label) {
  std::function<bool()> guard;
  {
    std::lock_guard lock(mutex_);
    if (auto it = close_guards_.find(label); it != close_guards_.end()) guard = it->second;
  }
  // The guard runs without the lock, so it can use the shell itself. A label without a guard
  // closes straight away, and a refusal leaves both the window and its guard in place for the next
  // request.
  if (guard && !guard()) return false;
  close_window(label);
  return true;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void FakeShell::show_error_box(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  boxes_.push_back(MessageBox{title, text});
}

std::expected<void, std::string> FakeShell::install_app_menu(std::shared_ptr<const shell::AppMenu> menu) {
  std::lock_guard lock(mutex_);
  // Only a non-null menu counts as installed, so installing a null one does not block a later
  // call.
  if (app_menu_) return std::unexpected(std::string("an application menu is installed already"));
  app_menu_ = std::move(menu);
  return {};
}

std::expected<std::shared_ptr<const shell::AppMenu>, std::string> FakeShell::remove_menu() {
  std::lock_guard lock(mutex_);
  if (menu_removal_error_) return std::unexpected(*menu_removal_error_);
  return app_menu_;
}

void FakeShell::fail_menu_removal(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  menu_removal_error_ = std::move(error);
}

std::shared_ptr<const shell::AppMenu> FakeShell::installed_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::expected<void, std::string> FakeShell::popup_menu(const std::string& window, const shell::MenuHandle& submenu,
                                                       std::int32_t x, std::int32_t y, std::function<void()> closed) {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) {
    return std::unexpected(std::string("no open window has that label"));
  }
  if (popup_open_) return std::unexpected(std::string("a popup menu is open already"));
  // popups_ is the history and keeps its entries after closing, while popup_open_ tells whether
  // one is showing now. The submenu is dereferenced here, so it must not be null.
  popups_.push_back(Popup{window, submenu->id(), x, y});
  popup_closed_ = std::move(closed);
  popup_open_ = true;
  return {};
}

std::vector<FakeShell::Popup> FakeShell::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

bool FakeShell::popup_open() const {
  std::lock_guard lock(mutex_);
  return popup_open_;
}

bool FakeShell::close_popup(const std::optional<std::string>& item_id) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    if (!popup_open_) return false;
    popup_open_ = false;
    // The popup is marked closed and its callback taken out before anything is called, so the
    // click handler may open another popup at once. That one stores its own callback in
    // popup_closed_, and the one run below still belongs to the popup that was just closed.
    closed = std::move(popup_closed_);
  }
  // The click is delivered before the closed callback, both on the calling thread and without the
  // lock.
  if (item_id) menu(*item_id);
  if (closed) closed();
  return true;
}

void FakeShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  // Wakes a run_event_loop that is waiting on another thread; run_posted never waits and finds the
  // work when it is next called.
  changed_.notify_all();
}

void FakeShell::set_webview(const std::string& label, shell::WebViewControl* view) {
  std::lock_guard lock(mutex_);
  // The pointer is only stored, so the view has to stay alive for as long as posted tasks may look
  // it up.
  webviews_[label] = view;
}

bool FakeShell::shows_webviews() const {
  std::lock_guard lock(mutex_);
  return !webviews_.empty();
}

void FakeShell::with_webview(const std::string& label, shell::WebViewTask task) {
  // The label is looked up when the task runs, not when it is posted, so a view set in between is
  // the one used. The task captures this shell, which must still exist by then.
  post_to_main([this, label, task = std::move(task)] {
    shell::WebViewControl* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (auto it = webviews_.find(label); it != webviews_.end()) view = it->second;
    }
    // A label set to a null view ends here just like a label that was never set.
    if (view == nullptr) return task(std::unexpected(std::string("no open window has that label")));
    task(view);
  });
}

int FakeShell::run_event_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return exit_code_ || !posted_.empty(); });
      // The exit code is looked at before the queue, so once an exit is allowed the work still
      // waiting stays in posted_ unrun. The code is never cleared, so a later call returns it
      // immediately.
      if (exit_code_) return *exit_code_;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // Run without the lock, so the work can post more work or call exit() on this same thread.
    fn();
  }
}

bool FakeShell::ask_exit(const shell::ExitRequest& request) {
  std::function<bool(const shell::ExitRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = handlers_.exit_requested;
  }
  // Without a handler installed every exit is allowed.
  return hook ? hook(request) : true;
}

void FakeShell::exit(int code) {
  // Asked before the lock is taken, since ask_exit locks mutex_ itself.
  const bool allowed = ask_exit(shell::ExitRequest{code, false});
  {
    std::lock_guard lock(mutex_);
    if (!allowed) {
      ++refused_exits_;
      return;
    }
    // The first allowed exit wins: exit(3) followed by exit(5) leaves 3.
    if (!exit_code_) exit_code_ = code;
  }
  changed_.notify_all();
}

void FakeShell::restart() {
  (void)ask_exit(shell::ExitRequest{std::nullopt, true});
  {
    std::lock_guard lock(mutex_);
    // After an allowed exit a restart changes nothing, so restart_requested() stays false and the
    // earlier code is kept.
    if (!exit_code_) {
      exit_code_ = 0;
      restarting_ = true;
    }
  }
  changed_.notify_all();
}

bool FakeShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restarting_;
}

int FakeShell::refused_exits() const {
  std::lock_guard lock(mutex_);
  return refused_exits_;
}

FakeShell::PendingCall FakeShell::call(const std::string& command, shell::Json args, const std::string& window) {
  shell::IpcCall ipc;
  ipc.command = command;
  ipc.payload = std::move(args);
  ipc.window = window;
  return deliver(std::move(ipc));
}

FakeShell::PendingCall FakeShell::call_bytes(const std::string& command, shell::Bytes body,
                                             const std::string& window) {
  shell::IpcCall ipc;
  ipc.command = command;
  ipc.payload = std::move(body);
  ipc.window = window;
  return deliver(std::move(ipc));
}

// The reply state is shared by the returned PendingCall and the reply function, so an answer that
// comes late from another thread still has somewhere to go after the test has dropped its
// PendingCall.
FakeShell::PendingCall FakeShell::deliver(shell::IpcCall ipc) {
  auto reply = std::make_shared<PendingCall::Reply>();
  PendingCall pending;
  // A shared future can be read repeatedly, so wait() may be called more than once and on copies.
  pending.answer = reply->promise.get_future().share();
  pending.reply = reply;
  ipc.reply = [reply](shell::CallAnswer answer) {
    // An answer already written as text reaches the page as that text: the test reads it back
    // as the value, and keeps the text for byte comparisons.
    if (answer.written) answer.value = shell::OrderedJson::parse(answer.written->joined());
    // Only the first answer is stored, as setting a promise twice throws; two replies give
    // answer_count() 2 and wait() the first. The thread id is written before the promise is set,
    // so whoever returns from wait() reads it without a race.
    if (reply->count.fetch_add(1) == 0) {
      reply->thread = std::this_thread::get_id();
      reply->promise.set_value(std::move(answer));
    }
  };
  shell::InvokeHandler invoke;
  {
    std::lock_guard lock(mutex_);
    invoke = handlers_.invoke;
  }
  // The handler runs on the calling thread and may answer before this returns. With no handler,
  // handled is false and no answer comes: pending.reply keeps the promise alive, so wait() would
  // block instead of throwing. Look at handled before waiting.
  pending.handled = invoke && invoke(std::move(ipc));
  return pending;
}

void FakeShell::page_load(const std::string& window, shell::PageLoadPhase phase) {
  std::function<void(const std::string&, shell::PageLoadPhase)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = handlers_.page_load;
  }
  if (hook) hook(window, phase);
}

void FakeShell::menu(const std::string& item_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = handlers_.menu_event;
  }
  if (hook) hook(item_id);
}

// Only asks: neither the exit code nor the count of refused exits changes.
bool FakeShell::request_exit() { return ask_exit(shell::ExitRequest{}); }

int FakeShell::run_posted() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // The queue is looked at afresh on each turn, so work posted by the work being run is run
      // and counted too: one item that posts another gives 2. An item that always posts itself
      // again would keep this from returning. The exit code plays no part here.
      if (posted_.empty()) return ran;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++ran;
  }
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<void, std::string> FakeShell::open_document(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A failing open leaves no path behind, so opened_documents() lists just the successful ones.
  if (document_error_) return std::unexpected(*document_error_);
  documents_.push_back(path);
  return {};
}

std::vector<std::string> FakeShell::opened_documents() const {
  std::lock_guard lock(mutex_);
  return documents_;
}

void FakeShell::fail_open_documents(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  document_error_ = std::move(error);
}

std::vector<FakeShell::MessageBox> FakeShell::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace palisor::testing

// The headless shell: its ShellPort operations and the lines it acts on (calls, page requests,
// shell operations, page loads, menus, windows, exits). The input reader (headless_input), the
// loop (headless_loop) and the output with its backlog (headless_output) are files of their own.
#include "platform/shell/headless_shell.hpp"

#include "platform/shell/headless_core.hpp"
#include "platform/shell/menu/menu_json.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <utility>

namespace palisor::shell {

namespace {

constexpr std::size_t kShellMaxWaitingCalls = 64;  // the loop's bound of calls waiting for their answers

// handle_call uses this text before it makes a Reply or invokes the handler, so the call has
// really not run and sending it again cannot run it twice.
std::string too_many_calls_text(const std::string& command) {
  return "command " + command + " was not run: " + std::to_string(kShellMaxWaitingCalls) +
         " calls are waiting for their answers; send it again once one of them is answered";
}

// The log's words for what the output did not take: only what it wrote in its place is said to
// stand there.
std::string dropped_text(const HeadlessOutput::Dropped& dropped, std::string_view when) {
  // Only exactly one takes the singular: 1 gives "1 line", 0 gives "0 lines".
  const auto many = [](std::size_t n, const char* one, const char* more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
  };
  std::string text = "[shell] the output did not take " + many(dropped.lines, "line", "lines") + " " + std::string(when);
  // `dropped.cut` leaves out the line the output still ends inside, so that one is added here.
  // With 5 lines, 1 cut and `open` set, `cut` is 2 and `whole` is 3, and the text reads ": 3
  // dropped whole, 1 cut ... closed by a line feed, 1 cut ... where the output ends".
  const std::size_t cut = dropped.cut + (dropped.open ? 1 : 0);
  if (cut == 0) {
    text += dropped.lines == 1 ? "; it was dropped whole" : "; they were dropped whole";
  } else {
    // The counts are unsigned; the min keeps the difference at 0 instead of wrapping round should
    // `cut` be the larger.
    const std::size_t whole = dropped.lines - std::min(cut, dropped.lines);
    std::string parts = whole > 0 ? ", " + std::to_string(whole) + " dropped whole" : "";
    if (dropped.cut > 0) {
      parts += ", " + std::to_string(dropped.cut) + " cut after the head the output took, then closed by a line feed";
    }
    if (dropped.open) parts += ", 1 cut after the head the output took, where the output ends";
    // Each part starts with ", ", so taking off two characters suits whichever part came first. At
    // least one is there, because `cut` is not 0 in this branch.
    text += ": " + parts.substr(2);
  }
  if (dropped.refused > 0) {
    text += dropped.refused == 1 ? ", an answer among them, which its refusal answers"
                                 : ", " + std::to_string(dropped.refused) + " answers among them, which their refusals answer";
  }
  if (dropped.unrefused > 0) {
    text += dropped.unrefused == 1 ? "; an answer went without its refusal"
                                   : "; " + std::to_string(dropped.unrefused) + " answers went without their refusals";
  }
  // The exit line stays back after an answer lost with its refusal, so with such an answer the
  // text gives it as the cause; otherwise the missing exit line is stated on its own.
  if (dropped.last_line) text += dropped.unrefused > 0 ? ", so the exit line was not written" : "; the exit line was not written";
  return text;
}

}  // namespace

// Only the loop's thread may hold a line, since held lines wait for a flush(); a line from another
// thread is passed on with `hold` false.
void HeadlessShell::Core::write_line(const OrderedJson& value) { output.write_line(value, on_loop_thread() && hold_output); }

// For input lines that have no id to give back. handle_call, addressed and handle_request build
// their own error lines, so that the id goes with the text.
void HeadlessShell::Core::write_error(const std::string& text) {
  OrderedJson line;
  line["error"] = text;
  write_line(line);
}

void HeadlessShell::Core::report_dropped(std::string_view when) {
  // Taking the counts also resets them, so a loss is reported once. They are taken before the
  // handler is looked at: without a warn handler they are cleared unreported.
  const HeadlessOutput::Dropped dropped = output.take_dropped();
  std::function<void(const std::string&)> warn;
  {
    // The handler is copied under the lock and called after it is released, so it may call back
    // into methods that take the same mutex. exit_taken, exit_role and handle_close do likewise.
    std::lock_guard lock(mutex);
    warn = warn_handler;
  }
  if ((dropped.lines == 0 && dropped.refused == 0 && dropped.unrefused == 0) || !warn) return;
  warn(dropped_text(dropped, when));
}

// The report comes last because output.end_ending() first sends what was kept; what is counted by
// then is really lost. ask_exit calls this before its `exit_refused` line, which therefore follows
// the lines kept while the exit was pending.
void HeadlessShell::Core::end_ending() {
  input.forget_exit_line();
  output.end_ending();
  report_dropped("while an exit was pending");
}

// Announces an exit on the caller's thread and stops writers from waiting, but does not end the
// loop: ask_exit or ask_restart decides that later, on the main thread. The program's handler has
// returned before the output starts its ending.
void HeadlessShell::Core::exit_taken(bool restart) {
  std::function<void(bool)> taken;
  {
    std::lock_guard lock(mutex);
    taken = exit_taken_handler;
  }
  if (taken) taken(restart);
  output.begin_ending();
}

// Without a handler each command counts as None, so the bound on waiting calls holds for all of
// them.
CommandExitRole HeadlessShell::Core::exit_role(const std::string& command) const {
  std::function<CommandExitRole(const std::string&)> role;
  {
    std::lock_guard lock(mutex);
    role = exit_role_handler;
  }
  return role ? role(command) : CommandExitRole::None;
}

// An exit line the reader found: taken now; the loop acts on it in its turn, taking the lines
// before it whatever they hold.
void HeadlessShell::Core::exit_line(bool restart) {
  // The output is freed before the wake-up: a loop thread waiting inside a write could not act on
  // the wake-up until that write ended.
  exit_taken(restart);
  wake_loop();
}

void HeadlessShell::Core::refused(const std::vector<OrderedJson>& lines) {
  for (const OrderedJson& line : lines) write_line(line);
}

// Main thread: acts on one parsed line.
void HeadlessShell::Core::act_on(Json& value, std::size_t size, Json& leftover) {
  if (!value.is_object()) return write_error("line is not a JSON object");
  // The first member found decides and the others are ignored: a line with both `call` and `menu`
  // is handled as a call. The handlers below rely on these checks when they read their member with
  // operator[], above all those given a const line, where a missing key is not allowed.
  if (value.contains("call")) return handle_call(value, size, leftover);
  if (value.contains("page_load")) return handle_page_load(value);
  if (value.contains("menu")) return handle_menu(value);
  if (value.contains("close_window")) return handle_close(value);
  // The member's value is not read. The request carries no code, so ask_exit ends the loop with 0
  // if the program allows it.
  if (value.contains("exit_request")) return ask_exit(ExitRequest{});
  if (value.contains("request")) return handle_request(value);
  if (value.contains("shell_op")) return handle_shell_op(value);
  if (value.contains("popup_closed")) return handle_popup_closed();
  if (value.contains("menu_snapshot")) return write_menu_snapshot();
  write_error(
      "line has none of the members call, page_load, menu, close_window, exit_request, request, shell_op, "
      "popup_closed, menu_snapshot");
}

// The answer holds only for the moment of the call, since another thread may add or remove windows
// once the lock is released. Code that changes the list, or ties a popup or guard to a window,
// therefore searches again under its own lock.
bool HeadlessShell::Core::window_is_open(const std::string& label) const {
  std::lock_guard lock(mutex);
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

// Hands a call to the program; what its command leaves of the arguments is moved to `leftover`.
void HeadlessShell::Core::handle_call(Json& line, std::size_t line_bytes, Json& leftover) {
  const Json& id = line["call"];
  // The id is given back only when it is an integer or a string, so a call with an id such as 1.5
  // or null gets an error line without `call`.
  auto fail = [&](const std::string& text) {
    OrderedJson out;
    out["error"] = text;
    if (id.is_number_integer() || id.is_string()) out["call"] = id;
    write_line(out);
  };
  if (!id.is_number_integer() && !id.is_string()) return fail("call: the id must be an integer or a string");
  auto window = line.find("window");
  if (window == line.end() || !window->is_string()) return fail("call: `window` must be a string");
  auto cmd = line.find("cmd");
  if (cmd == line.end() || !cmd->is_string()) return fail("call: `cmd` must be a string");
  // Only the program's own open windows may call it.
  if (!window_is_open(window->get<std::string>())) return fail("call: no open window has that label");

  IpcCall call;
  call.command = cmd->get<std::string>();
  call.window = window->get<std::string>();
  auto args = line.find("args");
  auto body = line.find("body_b64");
  if (body != line.end()) {
    if (args != line.end()) return fail("call: `args` and `body_b64` exclude each other");
    if (!body->is_string()) return fail("call: `body_b64` must be a string");
    std::optional<Bytes> bytes = ops.services().base64.decode(body->get<std::string>());
    if (!bytes) return fail("call: `body_b64` is not standard Base64 with padding");
    call.payload = std::move(*bytes);
  } else {
    // The arguments are moved out of the line to spare a copy, so `line` no longer holds them
    // after this; `id` refers to another member and stays valid. A call with neither `args` nor
    // `body_b64` gets an empty object.
    call.payload = args == line.end() ? Json::object() : std::move(*args);
  }
  if (auto headers = line.find("headers"); headers != line.end()) {
    if (!headers->is_object()) return fail("call: `headers` must be an object of strings");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return fail("call: `headers` must be an object of strings");
      call.headers[name] = value.get<std::string>();
    }
  }

  // Past the calls that may wait for their answers, a call is answered at once, saying so; the
  // calls that end or restart the program, and the page's answer to an exit request, are taken
  // whatever is open.
  if (calls_full() && exit_role(call.command) == CommandExitRole::None) {
    // The refusal is a `reply` line with `err`, unlike the `error` lines of fail(). No Reply
    // exists yet, so `pending` and `pending_bytes` stay as they are.
    OrderedJson refused;
    refused["reply"] = id;
    refused["err"] = too_many_calls_text(call.command);
    return write_line(refused);
  }
  // Made only after the checks above have passed, so a malformed or refused call is never counted
  // as waiting.
  auto reply = std::make_shared<Reply>(shared_from_this(), id, call.command, line_bytes);
  {
    std::lock_guard lock(mutex);
    // Counted before the handler is invoked, because the program may answer from inside invoke(),
    // and that answer must find its call already counted.
    ++pending;
    pending_bytes += line_bytes;
    // Answered replies are dropped from the list once it has grown to twice what is unanswered.
    if (replies.size() >= 2 * pending + 64) {
      // `pending` includes the new call: with 10 pending the sweep runs at 2 * 10 + 64 = 84
      // entries. The 64 keeps a short list from being swept at every call. An entry goes when its
      // Reply is gone or has been answered.
      std::erase_if(replies, [](const std::weak_ptr<Reply>& r) {
        auto held = r.lock();
        return !held || held->answered.load();
      });
    }
    replies.push_back(reply);
  }
  // This function owns the Reply; the list and the three functions below hold it weakly, so they
  // do not prolong its life. Once it is gone, reserve_reply answers false and the other two do
  // nothing.
  call.reply = [reply](CallAnswer answer) { reply->send(std::move(answer)); };
  call.reserve_reply = [weak = std::weak_ptr<Reply>(reply)] {
    auto held = weak.lock();
    return held && held->reserve();
  };
  call.waits_on_input = [weak = std::weak_ptr<Reply>(reply)](bool waits) {
    if (auto held = weak.lock()) held->set_waits_on_input(waits);
  };
  call.ending_answer = [weak = std::weak_ptr<Reply>(reply)](CallAnswer answer) {
    if (auto held = weak.lock()) held->set_ending_answer(std::move(answer));
  };
  // Copied because `call` is moved into the handler, and the text for an unknown command still
  // needs the name.
  const std::string command = call.command;
  const bool taken = handlers.invoke && handlers.invoke(std::move(call));
  // An unknown command, or a shell without an invoke handler, is answered through the same Reply
  // and not by a line written here, because the call is already counted as waiting.
  if (!taken) reply->send(CallAnswer{false, command_not_found_text(command)});
  if (auto* arguments = std::get_if<Json>(&call.payload)) leftover = std::move(*arguments);
}

// The id, window and one text member of a request or shell_op line, or an error line naming it.
std::optional<HeadlessShell::Core::Addressed> HeadlessShell::Core::addressed(const Json& line, std::string_view kind, const char* member) {
  // The line must have the member `kind`, as operator[] on a const Json does not add a missing
  // one; act_on has checked it.
  const Json& id = line[std::string(kind)];
  // Writes the error line itself and answers nullopt, so the callers return without writing
  // another.
  auto fail = [&](const std::string& text) {
    OrderedJson out;
    out["error"] = std::string(kind) + ": " + text;
    if (id.is_number_integer() || id.is_string()) out[std::string(kind)] = id;
    write_line(out);
    return std::nullopt;
  };
  if (!id.is_number_integer() && !id.is_string()) return fail("the id must be an integer or a string");
  auto window = line.find("window");
  if (window == line.end() || !window->is_string()) return fail("`window` must be a string");
  auto text = line.find(member);
  if (text == line.end() || !text->is_string()) return fail("`" + std::string(member) + "` must be a string");
  if (!window_is_open(window->get<std::string>())) return fail("no open window has that label");
  return Addressed{id, window->get<std::string>(), text->get<std::string>()};
}

void HeadlessShell::Core::handle_request(const Json& line) {
  std::optional<Addressed> a = addressed(line, "request", "url");
  if (!a) return;
  const auto fail = [&](const std::string& text) {
    OrderedJson out;
    out["error"] = text;
    out["request"] = a->id;
    write_line(out);
  };
  std::map<std::string, std::string> headers;
  if (auto given = line.find("headers"); given != line.end()) {
    if (!given->is_object()) return fail("request: `headers` must be an object of strings");
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string()) return fail("request: `headers` must be an object of strings");
      headers[name] = value.get<std::string>();
    }
  }
  auto response = ops.request(a->text, headers);
  if (!response) return fail(response.error());
  // When the file fails before its end, the line is closed after the bytes read so far and an
  // error line naming the request follows it.
  const std::optional<std::string> failure =
      output.write_response(a->id, *response, on_loop_thread() && hold_output);
  if (failure) fail("request: the file could not be read to the end of the answer: " + *failure);
}

void HeadlessShell::Core::handle_shell_op(const Json& line) {
  std::optional<Addressed> a = addressed(line, "shell_op", "op");
  if (!a) return;
  auto args = line.find("args");
  auto answer = line.find("answer");
  const Json no_args = Json::object();
  // The effects have no desktop to act on and only write lines. One that runs inside ops.run
  // writes its line before the `shell_reply` line of the operation that caused it.
  ShellEffects effects;
  effects.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
    OrderedJson opened;
    opened["url_opened"] = url;
    write_line(opened);
    return {};
  };
  effects.create_window = [this](const WindowSpec& spec) { return open_window(spec); };
  effects.print = [this](const std::string& window) -> std::expected<void, std::string> {
    OrderedJson printed;
    printed["printed"] = window;
    write_line(printed);
    return {};
  };
  // A missing `answer` goes in as a null pointer, which keeps it apart from an `answer` that is
  // JSON null. `no_args` is a const Json like `*args`, so the choice between them copies neither.
  auto result = ops.run(a->text, a->window, args == line.end() ? no_args : *args,
                        answer == line.end() ? nullptr : &*answer, effects);
  OrderedJson out;
  out["shell_reply"] = a->id;
  if (result) {
    out["ok"] = std::move(*result);
  } else {
    out["err"] = result.error();
  }
  write_line(out);
}

// Adds a window and writes its created line.
std::expected<void, std::string> HeadlessShell::Core::open_window(const WindowSpec& request) {
  {
    // Search and insertion share one lock, so two threads cannot both add the same label. The line
    // is written after the lock is released, because a write may wait for the output and would
    // keep the other users of the list waiting.
    std::lock_guard lock(mutex);
    if (std::find(windows.begin(), windows.end(), request.label) != windows.end()) {
      return std::unexpected("a window labelled `" + request.label + "` already exists");
    }
    windows.push_back(request.label);
  }
  OrderedJson line;
  line["window_created"] = request.label;
  line["page"] = request.page;
  line["title"] = request.title;
  line["width"] = request.width;
  line["height"] = request.height;
  // A size without a minimum is written as null, not left out, so the line has the same members
  // for every window.
  line["min_width"] = request.min_width ? OrderedJson(*request.min_width) : OrderedJson(nullptr);
  line["min_height"] = request.min_height ? OrderedJson(*request.min_height) : OrderedJson(nullptr);
  line["resizable"] = request.resizable;
  line["centered"] = request.centered;
  write_line(line);
  return {};
}

void HeadlessShell::Core::handle_page_load(const Json& line) {
  const Json& label = line["page_load"];
  auto phase = line.find("phase");
  if (!label.is_string()) return write_error("page_load: the window label must be a string");
  if (phase == line.end() || !phase->is_string() || (*phase != "started" && *phase != "finished")) {
    return write_error("page_load: `phase` must be \"started\" or \"finished\"");
  }
  if (handlers.page_load) {
    // The check above lets only two phases through, so whatever is not "started" is "finished"
    // here.
    handlers.page_load(label.get<std::string>(),
                       *phase == "started" ? PageLoadPhase::Started : PageLoadPhase::Finished);
  }
}

// A click: only an entry the user could choose in the installed menu reaches the program; a
// choice closes the popup that is open, after its event.
void HeadlessShell::Core::handle_menu(const Json& line) {
  const Json& item = line["menu"];
  if (!item.is_string()) return write_error("menu: the item id must be a string");
  if (!app_menu) return write_error("menu: no application menu is installed");
  const std::string id = item.get<std::string>();
  if (!menus.click(*app_menu, id)) return write_error("menu: no enabled entry of the application menu has that id");
  if (handlers.menu_event) handlers.menu_event(id);
  // No window is named, so the popup is closed whichever window it belongs to; having none open is
  // no error here, unlike in handle_popup_closed.
  close_popup(std::nullopt);
}

void HeadlessShell::Core::handle_popup_closed() {
  if (!close_popup(std::nullopt)) write_error("popup_closed: no popup menu is open");
}

void HeadlessShell::Core::write_menu_snapshot() {
  OrderedJson out;
  // Without an installed menu the snapshot is an empty array, not an error as a click would be.
  out["menu_snapshot"] = app_menu ? menu_entries_json(menus.view(*app_menu)) : OrderedJson::array();
  write_line(out);
}

// Closes the open popup (only when it belongs to `window`, if one is named); its closed
// function runs on the main thread. Answers whether a popup was open.
bool HeadlessShell::Core::close_popup(const std::optional<std::string>& window) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex);
    if (!popup || (window && popup->window != *window)) return false;
    // The function is taken and the popup cleared under one lock, so of two closes at the same
    // time only one answers true and the function runs once.
    closed = std::move(popup->closed);
    popup.reset();
  }
  if (!closed) return true;
  // On the loop's thread the function has run before this returns; from any other thread it is
  // posted and may run after close_popup has answered.
  if (on_loop_thread()) {
    closed();
  } else {
    post(std::move(closed));
  }
  return true;
}

std::expected<void, std::string> HeadlessShell::Core::open_popup(const std::string& window, const MenuHandle& submenu, std::int32_t x,
                                            std::int32_t y, std::function<void()> closed) {
  // On a refusal, here or below, `closed` is dropped without being called: it is moved into the
  // popup only once the checks have passed.
  if (!submenu || submenu->kind() != MenuEntryKind::Submenu) {
    return std::unexpected(std::string("only a submenu can be popped up"));
  }
  {
    std::lock_guard lock(mutex);
    if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
      return std::unexpected(std::string("no open window has that label"));
    }
    // One popup is allowed for the whole shell, not one for each window. The check shares the lock
    // with the assignment below, so two threads cannot both open one.
    if (popup) return std::unexpected(std::string("a popup menu is open already"));
    popup = Popup{window, std::move(closed)};
  }
  OrderedJson shown;
  shown["window"] = window;
  shown["menu"] = submenu->id();
  shown["x"] = x;
  shown["y"] = y;
  OrderedJson line;
  line["popup"] = std::move(shown);
  write_line(line);
  return {};
}

void HeadlessShell::Core::handle_close(const Json& line) {
  const Json& label = line["close_window"];
  if (!label.is_string()) return write_error("close_window: the window label must be a string");
  const std::string name = label.get<std::string>();
  if (!window_is_open(name)) return write_error("close_window: no open window has that label");
  std::function<bool()> guard;
  {
    std::lock_guard lock(mutex);
    if (auto it = close_guards.find(name); it != close_guards.end()) guard = it->second;
  }
  // The guard runs without the mutex, so it may use the shell itself. False keeps the window open
  // and is answered by a `close_refused` line; a window without a guard closes at once.
  if (guard && !guard()) {
    OrderedJson out;
    out["close_refused"] = name;
    return write_line(out);
  }
  remove_window(name);
}

// Main thread: raises the exit-requested event; an exit it allows ends the loop with the
// request's code (0 for the shell's own request), a refusal is written.
void HeadlessShell::Core::ask_exit(const ExitRequest& request) {
  // Without a handler the exit is allowed.
  const bool allowed = handlers.exit_requested ? handlers.exit_requested(request) : true;
  if (allowed) return request_exit(request.code.value_or(0));
  end_ending();
  OrderedJson line;
  line["exit_refused"] = true;
  write_line(line);
}

// Main thread: raises the event for the restart, ignores its answer and ends the loop.
void HeadlessShell::Core::ask_restart() {
  // restart() has begun the ending already, but an earlier exit refused since then has made
  // writers wait again through end_ending(), so it is begun anew here.
  output.begin_ending();
  if (handlers.exit_requested) (void)handlers.exit_requested(ExitRequest{std::nullopt, true});
  {
    std::lock_guard lock(mutex);
    // The first exit decided wins: a code already set is kept and `restarting` stays false, so a
    // plain exit does not turn into a restart.
    if (!exit_code) {
      exit_code = 0;
      restarting = true;
    }
  }
}

// Writes the line of one window request, or answers that no open window has the label.
std::expected<void, std::string> HeadlessShell::Core::window_request(const char* member, const std::string& label) {
  // Showing, focusing and unminimizing come through here. Such a request changes no state of the
  // shell; its line is the whole effect.
  if (!window_is_open(label)) return std::unexpected(std::string("no open window has that label"));
  OrderedJson line;
  line[member] = label;
  write_line(line);
  return {};
}

// Removes a window and writes its closed line; the last window closed asks to exit.
bool HeadlessShell::Core::remove_window(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex);
    auto it = std::find(windows.begin(), windows.end(), label);
    // A second close of the same label ends here, without another line or another request to exit.
    if (it == windows.end()) return false;
    windows.erase(it);
    // The guard goes with its window, so a later window with the same label starts without one.
    close_guards.erase(label);
    // Read under the lock of the removal, so only the call that empties the list asks to exit.
    last = windows.empty();
  }
  OrderedJson out;
  out["window_closed"] = label;
  write_line(out);
  close_popup(label);  // a popup goes with its window
  // Posted because a window may be removed from another thread, while ask_exit belongs on the main
  // one. The captured shared pointer keeps the core alive until the function has run.
  if (last) post([self = shared_from_this()] { self->ask_exit(ExitRequest{}); });
  return true;
}


// SIGPIPE is ignored for the whole process, so that a write to a pipe whose reader is gone fails
// with EPIPE, which the output can handle, instead of ending the process.
HeadlessShell::HeadlessShell(int in_fd, int out_fd, ShellServices services, std::chrono::milliseconds exit_output_wait)
    : core_(std::make_shared<Core>(in_fd, out_fd, std::move(services), exit_output_wait)) {
  ::signal(SIGPIPE, SIG_IGN);
}

HeadlessShell::~HeadlessShell() = default;

// The three handlers copied here are read under the mutex, as other threads may need them; the
// copies must come before `handlers` is moved. The others are stored and read without the lock, so
// this has to be called before the loop runs.
void HeadlessShell::set_handlers(ShellHandlers handlers) {
  {
    std::lock_guard lock(core_->mutex);
    core_->exit_taken_handler = handlers.exit_taken;
    core_->exit_role_handler = handlers.exit_role;
    core_->warn_handler = handlers.warn;
  }
  core_->handlers = std::move(handlers);
}

std::expected<void, std::string> HeadlessShell::emit(const std::string& event, const OrderedJson& payload,
                                                     const std::optional<std::string>& target) {
  OrderedJson line;
  line["event"] = event;
  line["payload"] = payload;
  if (target) line["window"] = *target;
  core_->write_line(line);
  // Tested after the write, so a failure of this very line is reported too. Success does not prove
  // that the line is out: it may be held until a flush() or kept while an exit is pending.
  if (core_->output.broken()) return std::unexpected("headless shell: the output is closed; event " + event + " was not written");
  return {};
}

std::expected<void, std::string> HeadlessShell::create_window(const WindowSpec& request) {
  return core_->open_window(request);
}

// Closes the window without asking its close guard, which only a `close_window` input line does;
// an unknown label is ignored.
void HeadlessShell::close_window(const std::string& label) { core_->remove_window(label); }

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(core_->mutex);
  return core_->windows;
}

void HeadlessShell::show_error_box(const std::string& title, const std::string& text) {
  OrderedJson box;
  box["title"] = title;
  box["text"] = text;
  OrderedJson line;
  line["message_box"] = std::move(box);
  core_->write_line(line);
}

std::expected<void, std::string> HeadlessShell::open_document(const std::string& path) {
  OrderedJson line;
  line["document_opened"] = path;
  core_->write_line(line);
  return {};
}

void HeadlessShell::post_to_main(std::function<void()> fn) { core_->post(std::move(fn)); }

MenuFacility& HeadlessShell::menus() { return core_->menus; }

std::expected<void, std::string> HeadlessShell::install_app_menu(std::shared_ptr<const AppMenu> menu) {
  Core& core = *core_;
  if (!menu) return std::unexpected(std::string("no application menu was given"));
  // A menu is installed once; a second one is refused and the first stays.
  if (core.app_menu) return std::unexpected(std::string("an application menu is installed already"));
  core.app_menu = std::move(menu);
  OrderedJson line;
  line["app_menu"] = menu_entries_json(core.menus.view(*core.app_menu));
  core.write_line(line);
  // Set after the `app_menu` line is written, so a change line never precedes the menu it changes.
  // The core is captured by reference, as its own menus hold this function and a shared pointer
  // would keep the core alive through itself.
  core.menus.set_observer([&core](const MenuChange& change) { core.write_line(menu_change_json(change)); });
  return {};
}

std::expected<std::shared_ptr<const AppMenu>, std::string> HeadlessShell::remove_menu() { return core_->app_menu; }

std::expected<void, std::string> HeadlessShell::popup_menu(const std::string& window, const MenuHandle& submenu,
                                                           std::int32_t x, std::int32_t y,
                                                           std::function<void()> closed) {
  return core_->open_popup(window, submenu, x, y, std::move(closed));
}

int HeadlessShell::run_event_loop() { return core_->run_loop(); }

void HeadlessShell::on_close_requested(const std::string& label, std::function<bool()> may_close) {
  std::lock_guard lock(core_->mutex);
  // A guard for a window that is not open is ignored; for an open one it replaces the guard set
  // before.
  if (std::find(core_->windows.begin(), core_->windows.end(), label) == core_->windows.end()) return;
  core_->close_guards[label] = std::move(may_close);
}

std::expected<void, std::string> HeadlessShell::unminimize_window(const std::string& label) {
  return core_->window_request("window_unminimized", label);
}

std::expected<void, std::string> HeadlessShell::show_window(const std::string& label) {
  return core_->window_request("window_shown", label);
}

std::expected<void, std::string> HeadlessShell::focus_window(const std::string& label) {
  return core_->window_request("window_focused", label);
}

// Both free a writer waiting for the output first, so the loop acts on the request whatever the
// reader does; a refused exit makes writers wait again.
void HeadlessShell::exit(int code) {
  core_->exit_taken(false);
  // Posted so that the program's exit-requested handler runs on the loop's thread; exit() returns
  // before it is known whether the exit is allowed.
  core_->post([core = core_.get(), code] { core->ask_exit(ExitRequest{code, false}); });
}

void HeadlessShell::restart() {
  core_->exit_taken(true);
  core_->post([core = core_.get()] { core->ask_restart(); });
}

// True only once ask_restart has run and found no exit code set, so not yet when restart()
// returns.
bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(core_->mutex);
  return core_->restarting;
}

}  // namespace palisor::shell

// The headless shell: a reader thread splits the input into lines and hands each to the main
// loop, which parses and acts on it; answers, events and other output lines are written whole
// under one lock from whichever thread produces them.
#include "platform/shell/headless_shell.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace palisor::shell {

namespace {

constexpr std::size_t kMaxLineBytes = 64u << 20;  // a longer line is refused, not buffered
constexpr std::size_t kMaxWaitingLines = 64;      // lines read and not yet acted on or answered
constexpr int kMaxNesting = 128;                  // the line object itself is level 1
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Strict standard Base64 with padding; answers nothing for any other text.
std::optional<Bytes> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), is_alphabet)) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Parses one line as JSON, refusing containers nested deeper than kMaxNesting levels.
std::optional<Json> parse_line(std::string_view line, std::string& error) {
  bool too_deep = false;
  Json value = Json::parse(
      line,
      [&too_deep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxNesting) {
          too_deep = true;
          return false;
        }
        return !too_deep;
      },
      false);
  if (too_deep) {
    error = "line nests arrays or objects deeper than 128 levels";
    return std::nullopt;
  }
  if (value.is_discarded()) {
    error = "line is not valid JSON";
    return std::nullopt;
  }
  return value;
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

struct HeadlessShell::Core : std::enable_shared_from_this<Core> {
  int in_fd;
  int out_fd;
  int wake[2] = {-1, -1};  // written once to stop the reader

  std::mutex out_mutex;
  bool out_broken = false;  // guarded by out_mutex

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // work for the main loop
  std::size_t pending = 0;                  // calls taken and not yet answered
  std::size_t queued_lines = 0;             // lines handed to the main loop and not yet acted on
  bool reader_stopping = false;
  bool input_closed = false;
  bool loop_done = false;
  std::optional<int> exit_code;
  std::vector<std::string> windows;  // labels, in creation order

  ShellHandlers handlers;  // set before the loop turns; read on the main thread
  std::thread reader;

  Core(int in, int out) : in_fd(in), out_fd(out) {
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("headless shell: cannot create its wake pipe");
  }

  ~Core() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Writes one line whole; after a failed write every later line is dropped.
  void write_line(const OrderedJson& value) {
    std::string text = dump(value);
    text.push_back('\n');
    std::lock_guard lock(out_mutex);
    write_all(text);
  }

  // Writes `text` whole unless an earlier write failed; out_mutex is held.
  void write_all(std::string_view text) {
    std::size_t done = 0;
    while (!out_broken && done < text.size()) {
      ssize_t n = ::write(out_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_broken = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Writes the reply line of one call. An answer already written as text goes into the line as it
  // is, between the line's own members, without being parsed or copied again.
  void write_reply(const Json& id, CallAnswer answer) {
    if (!answer.written) {
      OrderedJson line;
      line["reply"] = id;
      line[answer.ok ? "ok" : "err"] = std::move(answer.value);
      write_line(line);
      return;
    }
    const std::string head = "{\"reply\":" + dump(id) + (answer.ok ? ",\"ok\":" : ",\"err\":");
    std::lock_guard lock(out_mutex);
    write_all(head);
    for (const std::string& piece : answer.written->pieces) write_all(piece);
    write_all("}\n");
  }

  void write_error(const std::string& text) {
    OrderedJson line;
    line["error"] = text;
    write_line(line);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (loop_done) return;
      queue.push_back(std::move(fn));
    }
    changed.notify_all();
  }

  void request_exit(int code) {
    {
      std::lock_guard lock(mutex);
      if (!exit_code) exit_code = code;
    }
    changed.notify_all();
  }

  void call_finished() {
    {
      std::lock_guard lock(mutex);
      --pending;
    }
    changed.notify_all();
  }

  // Reader thread: waits while kMaxWaitingLines lines are queued or unanswered, so a client that
  // writes without reading its answers holds the reader up instead of filling memory. Answers
  // false when the reader is being stopped.
  bool wait_for_room() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return queued_lines + pending < kMaxWaitingLines || reader_stopping || loop_done; });
    return !reader_stopping && !loop_done;
  }

  // Reader thread: hands one whole line to the main loop.
  void post_line(std::string line) {
    {
      std::lock_guard lock(mutex);
      ++queued_lines;
    }
    post([self = shared_from_this(), line = std::move(line)] {
      self->handle_line(line);
      {
        std::lock_guard lock(self->mutex);
        --self->queued_lines;
      }
      self->changed.notify_all();
    });
  }

  // Reader thread: splits the input into lines until end of input or until stopped.
  void read_input() {
    std::string buffer;
    bool discarding = false;  // inside a line that grew past kMaxLineBytes
    char chunk[65536];
    bool stopped = false;
    for (;;) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        stopped = true;
        break;
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        std::size_t newline = data.find('\n');
        std::string_view piece = data.substr(0, newline);
        if (!discarding) buffer.append(piece);
        if (buffer.size() > kMaxLineBytes) {
          std::string().swap(buffer);  // give the memory back, not only the length
          if (!discarding) post([self = shared_from_this()] { self->write_error("line is longer than 64 MiB"); });
          discarding = true;
        }
        if (newline == std::string_view::npos) break;
        if (!discarding) {
          if (!wait_for_room()) {
            stopped = true;
            break;
          }
          post_line(std::move(buffer));
        }
        std::string().swap(buffer);
        discarding = false;
        data.remove_prefix(newline + 1);
      }
      if (stopped) break;
    }
    if (stopped) return;
    if (!buffer.empty() && !discarding && wait_for_room()) post_line(std::move(buffer));
    {
      std::lock_guard lock(mutex);
      input_closed = true;
    }
    changed.notify_all();
  }

  void stop_reader() {
    if (!reader.joinable()) return;
    {
      std::lock_guard lock(mutex);
      reader_stopping = true;
    }
    changed.notify_all();
    const char byte = 1;
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader.join();
  }

  // Main thread: acts on one input line.
  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return write_error("line contains a NUL byte");
    if (line.starts_with(kByteOrderMark)) return write_error("line starts with a byte-order mark");
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank lines are skipped
    std::string error;
    std::optional<Json> value = parse_line(line, error);
    if (!value) return write_error(error);
    if (!value->is_object()) return write_error("line is not a JSON object");
    if (value->contains("call")) return handle_call(*value);
    if (value->contains("page_load")) return handle_page_load(*value);
    if (value->contains("menu")) return handle_menu(*value);
    if (value->contains("close_window")) return handle_close(*value);
    if (value->contains("exit_request")) return handle_exit_request();
    write_error("line has none of the members call, page_load, menu, close_window, exit_request");
  }

  bool window_is_open(const std::string& label) const {
    std::lock_guard lock(mutex);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }

  void handle_call(Json& line) {
    const Json& id = line["call"];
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
      std::optional<Bytes> bytes = decode_base64(body->get<std::string>());
      if (!bytes) return fail("call: `body_b64` is not standard Base64 with padding");
      call.payload = std::move(*bytes);
    } else {
      call.payload = args == line.end() ? Json::object() : std::move(*args);
    }
    if (auto headers = line.find("headers"); headers != line.end()) {
      if (!headers->is_object()) return fail("call: `headers` must be an object of strings");
      for (const auto& [name, value] : headers->items()) {
        if (!value.is_string()) return fail("call: `headers` must be an object of strings");
        call.headers[name] = value.get<std::string>();
      }
    }

    auto reply = std::make_shared<Reply>(shared_from_this(), id, call.command);
    {
      std::lock_guard lock(mutex);
      ++pending;
    }
    call.reply = [reply](CallAnswer answer) { reply->send(std::move(answer)); };
    const std::string command = call.command;
    const bool taken = handlers.invoke && handlers.invoke(std::move(call));
    if (!taken) reply->send(CallAnswer{false, command_not_found_text(command)});
  }

  void handle_page_load(const Json& line) {
    const Json& label = line["page_load"];
    auto phase = line.find("phase");
    if (!label.is_string()) return write_error("page_load: the window label must be a string");
    if (phase == line.end() || !phase->is_string() || (*phase != "started" && *phase != "finished")) {
      return write_error("page_load: `phase` must be \"started\" or \"finished\"");
    }
    if (handlers.page_load) {
      handlers.page_load(label.get<std::string>(),
                         *phase == "started" ? PageLoadPhase::Started : PageLoadPhase::Finished);
    }
  }

  void handle_menu(const Json& line) {
    const Json& item = line["menu"];
    if (!item.is_string()) return write_error("menu: the item id must be a string");
    if (handlers.menu_event) handlers.menu_event(item.get<std::string>());
  }

  void handle_close(const Json& line) {
    const Json& label = line["close_window"];
    if (!label.is_string()) return write_error("close_window: the window label must be a string");
    if (!remove_window(label.get<std::string>())) {
      return write_error("close_window: no open window has that label");
    }
  }

  void handle_exit_request() {
    const bool allowed = handlers.exit_requested ? handlers.exit_requested() : true;
    if (allowed) return request_exit(0);
    OrderedJson line;
    line["exit_refused"] = true;
    write_line(line);
  }

  // Removes a window and writes its closed line; the last window closed asks to exit.
  bool remove_window(const std::string& label) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      auto it = std::find(windows.begin(), windows.end(), label);
      if (it == windows.end()) return false;
      windows.erase(it);
      last = windows.empty();
    }
    OrderedJson out;
    out["window_closed"] = label;
    write_line(out);
    if (last) post([self = shared_from_this()] { self->handle_exit_request(); });
    return true;
  }

  // The one answer of one call; a reply dropped unanswered answers an error so the caller is
  // never left waiting on a call the program forgot.
  struct Reply {
    std::shared_ptr<Core> core;
    Json id;
    std::string command;
    std::atomic<bool> answered{false};

    Reply(std::shared_ptr<Core> c, Json i, std::string cmd)
        : core(std::move(c)), id(std::move(i)), command(std::move(cmd)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
      if (!answered.load()) {
        try {
          send(CallAnswer{false, "command " + command + " ended without an answer"});
        } catch (...) {
        }
      }
    }

    void send(CallAnswer answer) {
      if (answered.exchange(true)) return;
      core->write_reply(id, std::move(answer));
      core->call_finished();
    }
  };
};

HeadlessShell::HeadlessShell(int in_fd, int out_fd) : core_(std::make_shared<Core>(in_fd, out_fd)) {
  ::signal(SIGPIPE, SIG_IGN);
}

HeadlessShell::~HeadlessShell() { core_->stop_reader(); }

void HeadlessShell::set_handlers(ShellHandlers handlers) { core_->handlers = std::move(handlers); }

void HeadlessShell::emit(const std::string& event, const OrderedJson& payload,
                         const std::optional<std::string>& target) {
  OrderedJson line;
  line["event"] = event;
  line["payload"] = payload;
  if (target) line["window"] = *target;
  core_->write_line(line);
}

std::expected<void, std::string> HeadlessShell::create_window(const WindowSpec& request) {
  {
    std::lock_guard lock(core_->mutex);
    if (std::find(core_->windows.begin(), core_->windows.end(), request.label) != core_->windows.end()) {
      return std::unexpected("a window labelled `" + request.label + "` already exists");
    }
    core_->windows.push_back(request.label);
  }
  OrderedJson line;
  line["window_created"] = request.label;
  line["page"] = request.page;
  line["title"] = request.title;
  line["width"] = request.width;
  line["height"] = request.height;
  line["min_width"] = request.min_width ? OrderedJson(*request.min_width) : OrderedJson(nullptr);
  line["min_height"] = request.min_height ? OrderedJson(*request.min_height) : OrderedJson(nullptr);
  line["resizable"] = request.resizable;
  line["centered"] = request.centered;
  core_->write_line(line);
  return {};
}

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

void HeadlessShell::post_to_main(std::function<void()> fn) { core_->post(std::move(fn)); }

int HeadlessShell::run_event_loop() {
  Core& core = *core_;
  if (!core.reader.joinable()) core.reader = std::thread([self = core_] { self->read_input(); });
  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(core.mutex);
      core.changed.wait(lock, [&core] {
        return core.exit_code || !core.queue.empty() || (core.input_closed && core.pending == 0);
      });
      if (core.exit_code) {
        code = *core.exit_code;
        break;
      }
      if (core.queue.empty()) {  // the input ended and every call taken has been answered
        core.exit_code = 0;
        break;
      }
      task = std::move(core.queue.front());
      core.queue.pop_front();
    }
    task();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(core.mutex);
    core.loop_done = true;
    dropped.swap(core.queue);
  }
  dropped.clear();
  core.stop_reader();
  OrderedJson line;
  line["exit"] = code;
  core.write_line(line);
  {
    std::lock_guard lock(core.out_mutex);
    core.out_broken = true;  // the exit line is the last line
  }
  return code;
}

void HeadlessShell::exit(int code) { core_->request_exit(code); }

}  // namespace palisor::shell

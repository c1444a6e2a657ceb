// The headless shell's loop: on the main thread it splits what the reader read into lines and acts
// on each in turn, so a call that runs at once is answered without a hand-over between threads;
// the lines of its own thread are sent together once no whole input line is waiting. It counts
// the calls taken until they are answered, holds the next line while their lines fill their
// room, and at its end answers every call still open before the exit line.
#include "platform/shell/headless_core.hpp"

#include "platform/shell/line_json_parser.hpp"

#include <malloc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace palisor::shell {

namespace {

constexpr std::size_t kMaxWaitingLines = 64;         // calls taken and not yet answered
constexpr std::size_t kMaxWaitingBytes = 64u << 20;  // the lines of those calls, together
// Calls that wait on a later line hold none of that room; the shell keeps this many of them aside,
// their lines within the second bound together, and answers a call past either at once.
constexpr std::size_t kMaxInputWaiters = 128;
constexpr std::size_t kMaxInputWaiterBytes = 64u << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string loop_json_error_text(LineJsonError error) {
  return error == LineJsonError::TooDeep ? "line nests arrays or objects deeper than 128 levels"
                                         : "line is not valid JSON";
}

std::string ended_without_answer_text(const std::string& command) {
  return "command " + command + " ended without an answer";
}

}  // namespace

HeadlessShell::Core::Core(int in, int out, ShellServices services, std::chrono::milliseconds output_wait)
    : output(out, output_wait, services.base64.encode), input(in, *this), ops(std::move(services)) {
  if (!ops.services().base64.encode || !ops.services().base64.decode) {
    throw std::invalid_argument("headless shell: a Base64 codec is required");
  }
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw std::runtime_error("headless shell: cannot create its wake descriptor");
}

HeadlessShell::Core::~Core() { ::close(wake); }

void HeadlessShell::Core::wake_loop() {
  const std::uint64_t one = 1;
  while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void HeadlessShell::Core::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    if (loop_done) return;
    queue.push_back(std::move(fn));
  }
  if (!on_loop_thread()) wake_loop();
}

void HeadlessShell::Core::request_exit(int code) {
  output.begin_ending();
  {
    std::lock_guard lock(mutex);
    if (!exit_code) exit_code = code;
  }
  if (!on_loop_thread()) wake_loop();
}

void HeadlessShell::Core::call_finished(std::size_t line_bytes) {
  {
    std::lock_guard lock(mutex);
    --replies_in_writing;
    --pending;
    pending_bytes -= line_bytes;
  }
  if (line_bytes >= kHeadlessLongLineBytes && !long_lines.trim()) trim_wanted = true;
  changed.notify_all();
  if (!on_loop_thread()) wake_loop();
}

// Adds a call to the calls that wait on a later line, or takes it off (mutex held).
void HeadlessShell::Core::count_input_waiter(std::size_t line_bytes, bool waits) {
  if (waits) {
    ++waiting_on_input;
    waiting_on_input_bytes += line_bytes;
  } else {
    --waiting_on_input;
    waiting_on_input_bytes -= line_bytes;
  }
}

// Whether a line of this size may be acted on now: the lines of the calls unanswered within
// kMaxWaitingBytes with it (one line alone always fits), or an exit line waits behind it (the
// lines before it are taken, in order, so it is). A client that sends more than that without
// waiting for answers is held up instead of filling memory. The calls that wait on a later line
// hold none of this room, as this line may be the one they wait for: the line waits only for
// calls that end without more input, so the wait always ends.
bool HeadlessShell::Core::room_for(std::size_t line_bytes) const {
  if (input.exit_line_seen()) return true;
  std::lock_guard lock(mutex);
  const std::size_t open = pending - waiting_on_input;
  const std::size_t open_bytes = pending_bytes - waiting_on_input_bytes;
  return open == 0 || open_bytes + line_bytes <= kMaxWaitingBytes;
}

// Whether kMaxWaitingLines calls wait for their answers (those waiting on a later line aside).
// A call whose answer is being written waits no more: its client may read the answer and send
// the next call before the writing thread has counted the call off.
bool HeadlessShell::Core::calls_full() const {
  std::lock_guard lock(mutex);
  return pending - replies_in_writing - waiting_on_input >= kMaxWaitingLines;
}

// The loop's thread: takes the whole lines the reader read (answers whether any came, or the
// end). A line longer than a line may be never comes: the reader refuses it as it arrives.
bool HeadlessShell::Core::take_input(InputLines& lines, bool& input_ended) { return input.take(lines, input_ended); }

// Main thread: runs the work posted so far; answers false once an exit was asked.
bool HeadlessShell::Core::run_posted() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex);
      if (exit_code) return false;
      if (queue.empty()) return true;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

bool HeadlessShell::Core::exit_asked() const {
  std::lock_guard lock(mutex);
  return exit_code.has_value();
}

// Main thread: acts on one input line; its bytes are wiped once it has been parsed. A long line
// is parsed, and its values freed, by the long-line worker.
void HeadlessShell::Core::handle_line(char* data, std::size_t size) {
  std::string_view line(data, size);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) return write_error("line contains a NUL byte");
  if (line.starts_with(kByteOrderMark)) return write_error("line starts with a byte-order mark");
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank lines are skipped
  const bool long_line = size >= kHeadlessLongLineBytes;
  Json value;
  auto parsed = long_line ? long_lines.parse(line, kHeadlessMaxNesting, value, LineText::Compacted)
                          : parse_line_json(line, kHeadlessMaxNesting, value, LineText::Compacted);
  OPENSSL_cleanse(data, size);
  Json leftover;  // what a call's command left of its arguments
  if (parsed) {
    act_on(value, size, leftover);
  } else {
    write_error(loop_json_error_text(parsed.error()));
  }
  if (long_line) {
    std::vector<Json> values;
    values.push_back(std::move(value));
    values.push_back(std::move(leftover));
    if (!long_lines.reclaim(std::move(values))) trim_wanted = true;
  }
}

HeadlessShell::Core::Reply::~Reply() {
  bool owed = false;
  {
    std::lock_guard lock(core->mutex);
    owed = !answered.load() || reserved;
  }
  if (!owed) return;
  try {
    send(CallAnswer{false, ended_without_answer_text(command)});
  } catch (...) {
  }
}

void HeadlessShell::Core::Reply::send(CallAnswer answer) {
  {
    std::lock_guard lock(core->mutex);
    if (reserved) {
      reserved = false;  // counted among the answers in writing when it was reserved
    } else {
      if (answered.exchange(true)) return;
      if (std::exchange(waits_on_input, false)) core->count_input_waiter(line_bytes, false);
      ++core->replies_in_writing;
    }
  }
  write(std::move(answer));
}

void HeadlessShell::Core::Reply::end_unanswered() {
  std::optional<CallAnswer> answer;
  {
    std::lock_guard lock(core->mutex);
    if (answered.exchange(true)) return;
    if (std::exchange(waits_on_input, false)) core->count_input_waiter(line_bytes, false);
    ++core->replies_in_writing;
    answer = std::exchange(ending_answer, std::nullopt);
  }
  write(answer ? std::move(*answer) : CallAnswer{false, ended_without_answer_text(command)});
}

void HeadlessShell::Core::Reply::set_ending_answer(CallAnswer answer) {
  std::lock_guard lock(core->mutex);
  if (!answered.load()) ending_answer = std::move(answer);
}

// The caller takes the answer before it keeps what only an answered call may keep: from now on
// the loop's end does not answer the call itself but waits for this answer.
bool HeadlessShell::Core::Reply::reserve() {
  std::lock_guard lock(core->mutex);
  if (answered.exchange(true)) return false;
  reserved = true;
  if (std::exchange(waits_on_input, false)) core->count_input_waiter(line_bytes, false);
  ++core->replies_in_writing;
  return true;
}

void HeadlessShell::Core::Reply::write(CallAnswer answer) {
  core->output.write_reply(id, std::move(answer), core->on_loop_thread() && core->hold_output);
  core->call_finished(line_bytes);
}

// Counts the call among those that only a later input could end, or no longer; the loop looks
// again, since such a call holds no room for the next line, and at the end of the input these
// calls alone no longer hold it. Past the calls the shell keeps aside so, the call is answered
// at once as at an exit: holding room instead could keep out the very line it waits for.
void HeadlessShell::Core::Reply::set_waits_on_input(bool waits) {
  bool refused = false;
  {
    std::lock_guard lock(core->mutex);
    if (answered.load() || waits_on_input == waits) return;
    refused = waits && (core->waiting_on_input >= kMaxInputWaiters ||
                        core->waiting_on_input_bytes + line_bytes > kMaxInputWaiterBytes);
    if (!refused) {
      waits_on_input = waits;
      core->count_input_waiter(line_bytes, waits);
    }
  }
  if (refused) return send(CallAnswer{false, ended_without_answer_text(command)});
  core->changed.notify_all();
  if (!core->on_loop_thread()) core->wake_loop();
}

// Turns the loop until an exit is allowed or until the input ends and every call taken has been
// answered (or those left wait on a later input); then answers every call still open and writes
// the exit line.
int HeadlessShell::Core::run_loop() {
  loop_thread = std::this_thread::get_id();
  InputLines lines;
  bool input_ended = false;
  input.start();
  // The reader stops once the loop is over, whichever way it ends.
  struct StopReader {
    HeadlessInput& input;
    ~StopReader() { input.stop(); }
  } stop_reader{input};
  int code = 0;
  for (;;) {
    if (!run_posted()) break;
    // The next line, in order, once there is room for it.
    std::optional<InputLines::Line> line = lines.next();
    if (line && room_for(line->text.size())) {
      const std::size_t size = line->text.size();
      if (size >= kHeadlessLongLineBytes) flush();  // the answers before a long line do not wait for its parse
      // A long line's answer is written as soon as it is made, not after its tree has been freed.
      hold_output = size < kHeadlessLongLineBytes;
      handle_line(lines.line_data(), size);
      hold_output = true;
      lines.pop();
      if (size >= kHeadlessLongLineBytes) {
        lines.release_if_idle();
        if (!long_lines.trim()) trim_wanted = true;  // once the line's storage is back too
      }
      if (exit_asked()) break;
      continue;
    }
    // More lines may have come: take them before writing (a long line still arriving is not there).
    if (!line && !input_ended && take_input(lines, input_ended)) continue;
    // Nobody is left to choose in a popup once the input ended: it is dismissed, so its call is
    // answered and the loop can end.
    if (input_ended && !line && close_popup(std::nullopt)) continue;
    {
      // Every call answered, or those left wait on what only a later input could bring: they are
      // answered as at an exit.
      std::lock_guard lock(mutex);
      if (input_ended && !line && pending == waiting_on_input && queue.empty()) break;
    }
    // Nothing to act on now: send what was written, give freed memory back, and wait.
    flush();
    // glibc keeps the small blocks of a freed large value in its arenas; trimming hands those pages back.
    if (trim_wanted.exchange(false)) ::malloc_trim(0);
    if (!line && !input_ended && take_input(lines, input_ended)) continue;  // lines that came meanwhile
    pollfd woken{wake, POLLIN, 0};
    if (::poll(&woken, 1, -1) < 0 && errno != EINTR) break;
    std::uint64_t counter = 0;
    (void)!::read(wake, &counter, sizeof counter);
  }
  output.begin_ending();  // from here on no writer waits for the output (the end of the input too)
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Reply>> open;
  {
    std::lock_guard lock(mutex);
    if (exit_code) code = *exit_code;
    exit_code = code;
    loop_done = true;
    dropped.swap(queue);
    if (popup) dropped.push_back(std::move(popup->closed));  // dropped unrun
    popup.reset();
    for (const auto& reply : replies) {
      if (auto held = reply.lock()) open.push_back(std::move(held));
    }
    replies.clear();
  }
  dropped.clear();
  // Every call still running is answered now; an answer another thread has begun, or reserved,
  // goes out before the exit line.
  for (const auto& reply : open) reply->end_unanswered();
  flush();  // those answers go out while the end waits for the answers of other threads
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return pending == 0; });
  }
  OrderedJson exit_line;
  if (restarting) {
    exit_line["restarting"] = true;
  } else {
    exit_line["exit"] = code;
  }
  output.write_last(exit_line);
  report_dropped("by the end");
  loop_thread = std::thread::id{};
  return code;
}

}  // namespace palisor::shell

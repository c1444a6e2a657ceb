// The headless shell: a reader thread reads the input ahead (and sees exit lines as they come);
// the main loop splits what it read into lines and acts on each in turn on its own thread, so a
// call that runs at once is answered without a hand-over between threads. Answers, events and other output lines are written whole under one lock from whichever
// thread produces them; those of the loop's own thread are sent together once no whole input line
// is waiting. A long line is parsed, and its values are freed, on a thread of their own.
#include "platform/shell/headless_shell.hpp"

#include "platform/shell/input_lines.hpp"
#include "platform/shell/line_json_parser.hpp"
#include "platform/shell/menu/menu_json.hpp"

#include <limits.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace palisor::shell {

namespace {

constexpr std::size_t kMaxLineBytes = 64u << 20;  // a longer line is refused, not buffered
constexpr std::size_t kMaxWaitingLines = 64;      // calls taken and not yet answered
constexpr std::size_t kMaxWaitingBytes = 64u << 20;  // the lines of those calls, together
// Calls that wait on a later line hold none of that room; the shell keeps this many of them aside,
// their lines within the second bound together, and answers a call past either at once.
constexpr std::size_t kMaxInputWaiters = 128;
constexpr std::size_t kMaxInputWaiterBytes = 64u << 20;
constexpr std::size_t kLongLineBytes = 1u << 20;     // after such a line, freed memory goes back
constexpr std::size_t kOutputBatchBytes = 64u << 10;  // the loop's own lines held for one write
constexpr std::size_t kBodyPieceBytes = 3u << 18;     // a file answer's bytes read and encoded at a time (768 KiB)
constexpr std::size_t kMaxEndingBacklog = 64u << 20;  // output taken while ending and not yet written
// The reader reads this far ahead of the loop, so an exit line is seen while the loop is busy;
// past it the input waits in its pipe.
constexpr std::size_t kReadAheadBytes = 1u << 20;
constexpr std::size_t kReadPieceBytes = 64u << 10;  // one read of the reader
constexpr std::size_t kExitLineBytes = 4096;  // a longer line is not looked at as an exit line
constexpr int kEmptyPipePollMs = 2;           // how often a long line looks whether the pipe emptied
constexpr int kMaxNesting = 128;                  // the line object itself is level 1
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string line_json_error_text(LineJsonError error) {
  return error == LineJsonError::TooDeep ? "line nests arrays or objects deeper than 128 levels"
                                         : "line is not valid JSON";
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string ended_without_answer_text(const std::string& command) {
  return "command " + command + " ended without an answer";
}

std::string too_many_calls_text(const std::string& command) {
  return "command " + command + " was not run: " + std::to_string(kMaxWaitingLines) +
         " calls are waiting for their answers; send it again once one of them is answered";
}

// The length of the line that begins `data`, with its line feed (all of it when it has none).
std::size_t line_length(const char* data, std::size_t size) {
  const void* end = std::memchr(data, '\n', size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

std::size_t count_lines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }


// The thread of the long lines: it parses each line of kLongLineBytes or more while the loop waits
// for it, frees that line's values once the loop has acted on it, and then hands the freed memory
// back to the system. Freeing a tree of tens of millions of values and the trim after it take
// seconds; here they never hold up the loop, and because the trees are built on this thread they
// sit in its own malloc arena, so the trim, which locks the arena it works on, does not stop the
// loop's allocations either. Jobs run one at a time in the order given, so a later long line is
// parsed only once the values of the one before are gone. The thread starts with the first long
// line; without a thread the caller does the work itself.
class LongLineWorker {
 public:
  LongLineWorker() = default;
  ~LongLineWorker() { stop(); }
  LongLineWorker(const LongLineWorker&) = delete;
  LongLineWorker& operator=(const LongLineWorker&) = delete;

  // Reads `text` into `value` on the worker and waits for it.
  std::expected<void, LineJsonError> parse(std::string_view text, int max_depth, Json& value) {
    std::promise<std::expected<void, LineJsonError>> parsed;
    auto result = parsed.get_future();
    const bool posted = post(
        [parsed = std::move(parsed), text, max_depth, &value]() mutable {
          try {
            parsed.set_value(parse_line_json(text, max_depth, value));
          } catch (...) {
            parsed.set_exception(std::current_exception());  // thrown again on the loop's thread
          }
        },
        false);
    if (!posted) return parse_line_json(text, max_depth, value);
    return result.get();
  }

  // Frees `values` on the worker, then trims once nothing else waits; without a worker they are
  // freed at once on the caller's thread, and the answer is false.
  bool reclaim(std::vector<Json> values) {
    return post([held = std::move(values)]() mutable { held.clear(); }, true);
  }

  // Trims on the worker once nothing else waits (a long line's values were freed elsewhere);
  // false when there is no worker.
  bool trim() {
    return post([] {}, true);
  }

  // Runs what is queued and ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    std::move_only_function<void()> run;
    bool trim_after;
  };

  bool post(std::move_only_function<void()> run, bool trim_after) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { turn(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      jobs_.push_back(Job{std::move(run), trim_after});
    }
    changed_.notify_one();
    return true;
  }

  void turn() {
    bool trim_wanted = false;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && trim_wanted) {
        lock.unlock();
        ::malloc_trim(0);  // glibc keeps the small blocks of a freed tree; this gives their pages back
        trim_wanted = false;
        lock.lock();
        continue;
      }
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.run();
      trim_wanted = trim_wanted || job.trim_after;
      job.run = nullptr;  // what it held goes here, on this thread
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

struct HeadlessShell::Core : std::enable_shared_from_this<Core> {
  struct Reply;

  int in_fd;
  int out_fd;
  int wake = -1;  // eventfd: work posted, an exit asked or a call answered from another thread

  // How the output is written without waiting: a private non-blocking description of an output
  // pipe, a socket's MSG_DONTWAIT, a pipe in writes of at most PIPE_BUF once poll says it has room,
  // or anything else (a file, a terminal) as it comes.
  enum class OutKind { OwnPipe, Socket, Pipe, Other };
  OutKind out_kind = OutKind::Other;
  int out_own = -1;    // OwnPipe: the private description
  int out_wake = -1;   // eventfd: an exit was asked, so a writer waiting for room stops waiting
  std::chrono::milliseconds exit_output_wait;
  // Set once an exit is asked or the loop ends (cleared by a refused exit): from then on no writer
  // waits for the output; what it does not take waits in out_backlog, and the exit line waits at
  // most exit_output_wait from ending_since for the rest.
  std::atomic<bool> ending{false};
  std::atomic<std::int64_t> ending_since{0};  // steady time in nanoseconds; 0: not ending

  std::mutex out_mutex;
  std::string out_held;     // whole lines of the loop's thread not yet written; guarded by out_mutex
  std::string out_backlog;  // bytes taken and not yet written, from out_backlog_done on; guarded by out_mutex
  std::size_t out_backlog_done = 0;
  bool out_broken = false;  // a write failed or the exit line is out; guarded by out_mutex
  // Whole lines only: a pipe takes a write of at most PIPE_BUF whole or not at all, and a longer
  // line whole when it is empty; only a line longer than the pipe holds goes in pieces. All
  // guarded by out_mutex.
  std::size_t pipe_capacity = 0;  // the output pipe's buffer; 0 when the output is not a pipe
  bool mid_line = false;          // the output has the head of a line and not yet its end
  bool need_empty = false;        // the next line waits for the pipe to empty
  bool dropping_line = false;     // the rest of a line given up while ending is dropped as it comes
  std::size_t dropped_lines = 0;  // lines dropped whole (or cut) and not yet reported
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
  // The reader: a thread of its own reads the input ahead of the loop (kReadAheadBytes at most),
  // so an exit line is taken the moment it comes, whatever the loop is doing.
  std::mutex in_mutex;
  std::condition_variable in_changed;
  std::unique_ptr<char[]> in_staged;  // read and not yet taken by the loop; guarded by in_mutex
  std::size_t in_staged_size = 0;     // guarded by in_mutex
  bool in_ended = false;              // the input ended; guarded by in_mutex
  bool in_stop = false;               // the loop is over; guarded by in_mutex
  int in_stop_fd = -1;                // eventfd: the loop is over, the reader stops reading
  std::atomic<bool> exit_line_seen{false};  // an exit line waits among the lines not acted on yet
  // What the reader and other threads call of the handlers, copied under `mutex` when set.
  std::function<void(bool)> exit_taken_handler;
  std::function<CommandExitRole(const std::string&)> exit_role_handler;
  std::function<void(const std::string&)> warn_handler;
  std::atomic<bool> trim_wanted{false};  // a long line's memory was freed with no worker: the loop trims
  LongLineWorker long_lines;             // parses, frees and trims for the lines of kLongLineBytes or more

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

  Core(int in, int out, ShellServices services, std::chrono::milliseconds output_wait)
      : in_fd(in), out_fd(out), exit_output_wait(output_wait), ops(std::move(services)) {
    if (!ops.services().base64.encode || !ops.services().base64.decode) {
      throw std::invalid_argument("headless shell: a Base64 codec is required");
    }
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::runtime_error("headless shell: cannot create its wake descriptor");
    out_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    in_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (out_wake < 0 || in_stop_fd < 0) {
      ::close(wake);
      if (out_wake >= 0) ::close(out_wake);
      if (in_stop_fd >= 0) ::close(in_stop_fd);
      throw std::runtime_error("headless shell: cannot create its wake descriptor");
    }
    struct stat about {};
    if (::fstat(out_fd, &about) == 0 && S_ISSOCK(about.st_mode)) {
      out_kind = OutKind::Socket;
    } else if (::fstat(out_fd, &about) == 0 && S_ISFIFO(about.st_mode)) {
      // A description of its own, so the flag changes nothing for whoever shares the pipe.
      const std::string path = "/proc/self/fd/" + std::to_string(out_fd);
      out_own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      out_kind = out_own >= 0 ? OutKind::OwnPipe : OutKind::Pipe;
      const int capacity = ::fcntl(out_fd, F_GETPIPE_SZ);
      pipe_capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : PIPE_BUF;
    }
  }

  ~Core() {
    ::close(wake);
    ::close(out_wake);
    ::close(in_stop_fd);
    if (out_own >= 0) ::close(out_own);
  }

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread.load(std::memory_order_relaxed); }

  void wake_loop() {
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // From now on no writer waits for the output (an exit was asked, or the loop ended); a writer
  // waiting now stops. Any thread; takes no lock a writer holds.
  void begin_ending() {
    std::int64_t none = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    ending_since.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    ending.store(true);
    const std::uint64_t one = 1;
    while (::write(out_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // The exit was refused: writers wait for the output again, and what it had not taken goes out
  // first, in order.
  void end_ending() {
    exit_line_seen.store(false);
    {
      std::lock_guard lock(out_mutex);
      ending.store(false);
      ending_since.store(0);
      std::uint64_t counter = 0;
      (void)!::read(out_wake, &counter, sizeof counter);
    }
    report_dropped("while an exit was pending");
  }

  // Logs how many lines the output had to drop, once for each time it did.
  void report_dropped(std::string_view when) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(out_mutex);
      dropped = std::exchange(dropped_lines, 0);
    }
    std::function<void(const std::string&)> warn;
    {
      std::lock_guard lock(mutex);
      warn = warn_handler;
    }
    if (dropped == 0 || !warn) return;
    warn("[shell] the output did not take " + std::to_string(dropped) + (dropped == 1 ? " line " : " lines ") +
         std::string(when) + "; " + (dropped == 1 ? "it was" : "they were") + " dropped whole");
  }

  bool pipe_empty() const {
    int queued = 0;
    return ::ioctl(out_fd, FIONREAD, &queued) != 0 || queued == 0;
  }

  // Writes what the output takes now, without waiting, ending at a line's end where the output is
  // a pipe (out_mutex held): whole lines of at most PIPE_BUF together, or one longer line into an
  // empty pipe; a line longer than the pipe holds, and the rest of a line begun, go as they fit.
  // Answers the bytes written, 0 when the output has no room for them (need_empty: until the pipe
  // is empty), -1 when it failed.
  ssize_t write_now(const char* data, std::size_t size) {
    need_empty = false;
    std::size_t want = size;
    bool whole = false;
    if (pipe_capacity > 0 && !mid_line) {
      const std::size_t first = line_length(data, size);
      if (first <= PIPE_BUF) {
        want = first;
        while (want < size) {
          const std::size_t next = line_length(data + want, size - want);
          if (want + next > PIPE_BUF) break;
          want += next;
        }
        whole = true;
      } else if (first <= pipe_capacity && data[first - 1] == '\n') {
        if (!pipe_empty()) {
          need_empty = true;
          return 0;
        }
        want = first;
        whole = true;
      }
    }
    const ssize_t n = write_some(data, want, whole);
    if (n > 0) mid_line = data[n - 1] != '\n';
    return n;
  }

  // Writes what the output takes now, without waiting; answers the bytes written, 0 when it has
  // no room (errno EAGAIN), -1 when it failed.
  ssize_t write_some(const char* data, std::size_t size, bool whole) {
    for (;;) {
      ssize_t n = -1;
      switch (out_kind) {
        case OutKind::OwnPipe: n = ::write(out_own, data, size); break;
        case OutKind::Socket: n = ::send(out_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); break;
        case OutKind::Pipe:
        case OutKind::Other: {
          pollfd room{out_fd, POLLOUT, 0};
          const int ready = ::poll(&room, 1, 0);
          if (ready == 0) {
            errno = EAGAIN;
            return 0;
          }
          // A pipe with room takes PIPE_BUF bytes without blocking; anything else takes what it takes.
          n = ::write(out_fd, data, out_kind == OutKind::Pipe && !whole ? std::min<std::size_t>(size, PIPE_BUF) : size);
          break;
        }
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = EAGAIN;
        return 0;
      }
      if (n == 0) return -1;
      return n;
    }
  }

  // Waits for room in the output, at most `timeout_ms` (-1: no limit), or until an exit is asked
  // when `wakeable`; answers whether there is room (or the output failed, for the write to see).
  bool wait_for_room(int timeout_ms, bool wakeable) {
    if (need_empty) {  // a pipe says when it has room, not when it is empty: look again shortly
      pollfd woken{out_wake, POLLIN, 0};
      const int step = timeout_ms < 0 ? kEmptyPipePollMs : std::min(timeout_ms, kEmptyPipePollMs);
      const int n = ::poll(&woken, wakeable ? 1 : 0, step);
      return !(n > 0 || (timeout_ms >= 0 && timeout_ms <= kEmptyPipePollMs));
    }
    pollfd fds[2] = {{out_fd, POLLOUT, 0}, {out_wake, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, wakeable ? 2 : 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      return fds[0].revents != 0;
    }
  }

  // Writes what waits in the backlog (out_mutex held): while not ending it waits for the output;
  // while ending it writes what the output takes now and keeps the rest (see keep()).
  void drain_backlog() {
    while (out_backlog_done < out_backlog.size() && !out_broken) {
      const ssize_t n = write_now(out_backlog.data() + out_backlog_done, out_backlog.size() - out_backlog_done);
      if (n < 0) {
        out_broken = true;
        break;
      }
      if (n > 0) {
        out_backlog_done += static_cast<std::size_t>(n);
        continue;
      }
      if (ending.load() || !wait_for_room(-1, true)) break;
    }
    if (out_broken || out_backlog_done == out_backlog.size()) {
      out_backlog.clear();
      out_backlog_done = 0;
    } else if (out_backlog_done > out_backlog.size() / 2) {
      out_backlog.erase(0, out_backlog_done);
      out_backlog_done = 0;
    }
  }

  // Writes all of `text` (out_mutex held), after what waits in the backlog; after a failed write
  // every later line is dropped. Once an exit is asked no writer waits: what the output does not
  // take stays in the backlog, in order, for the exit line's bounded wait.
  void send_all(std::string_view text) {
    if (out_broken || text.empty()) return;
    if (out_backlog_done < out_backlog.size() || dropping_line) {
      keep(text);
      return drain_backlog();
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write_now(text.data() + done, text.size() - done);
      if (n < 0) {
        out_broken = true;
        return;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == text.size()) return;
    out_backlog.clear();
    out_backlog_done = 0;
    keep(text.substr(done));
    drain_backlog();
  }

  // Keeps `text` in the backlog, after what waits there (out_mutex held). While ending, past
  // kMaxEndingBacklog, its lines are dropped whole and counted instead; a line that goes in
  // pieces and is given up so is dropped with the rest of its pieces (only a line the output has
  // the head of already is cut).
  void keep(std::string_view text) {
    if (dropping_line) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) return;
      dropping_line = false;
      ++dropped_lines;
      text.remove_prefix(end + 1);
    }
    if (text.empty()) return;
    if (!ending.load() || out_backlog.size() - out_backlog_done + text.size() <= kMaxEndingBacklog) {
      out_backlog.append(text);
      return;
    }
    if (!out_backlog.empty() && out_backlog.back() != '\n') {
      // The unfinished line at the backlog's end goes with the text that continues it.
      const std::size_t last = out_backlog.rfind('\n');
      const std::size_t start = last == std::string::npos ? 0 : last + 1;
      out_backlog.resize(std::max(start, out_backlog_done));
    }
    dropped_lines += count_lines(text);
    if (text.back() != '\n') dropping_line = true;
  }

  // The loop's last write (out_mutex held): what waits goes out if the output takes it before
  // exit_output_wait has passed since the ending began; the rest is dropped. Nothing is written after.
  void send_last() {
    const auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ending_since.load()));
    const auto deadline = since + exit_output_wait;
    while (out_backlog_done < out_backlog.size() && !out_broken) {
      const ssize_t n = write_now(out_backlog.data() + out_backlog_done, out_backlog.size() - out_backlog_done);
      if (n < 0) break;
      if (n > 0) {
        out_backlog_done += static_cast<std::size_t>(n);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_for_room(static_cast<int>(left.count()) + 1, false)) break;
    }
    if (!out_broken) {
      // What the output did not take goes whole; a line it has the head of already is counted too.
      const std::string_view rest = std::string_view(out_backlog).substr(out_backlog_done);
      dropped_lines += count_lines(rest) + (!rest.empty() && rest.back() != '\n' ? 1 : 0);
    }
    out_backlog.clear();
    out_backlog_done = 0;
    out_broken = true;  // the exit line is the last line
  }

  // Writes one line whole. The loop's own thread holds its lines until flush(); any other thread
  // writes at once, after the held lines, so lines keep the order in which they were written.
  void write_line(const OrderedJson& value) {
    std::string text = dump(value);
    text.push_back('\n');
    const bool hold = on_loop_thread() && hold_output;
    std::lock_guard lock(out_mutex);
    if (out_broken) return;
    if (hold && out_held.size() + text.size() <= kOutputBatchBytes) {
      out_held += text;
      return;
    }
    send_all(out_held);
    out_held.clear();
    send_all(text);
  }

  // Writes the lines held, and what waits in the backlog.
  void flush() {
    std::lock_guard lock(out_mutex);
    send_all(out_held);
    out_held.clear();
  }

  // Writes the reply line of one call. An answer already written as text goes into the line as it
  // is, between the line's own members, without being parsed or copied again; the lines held
  // before it go first, so the order stays.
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
    if (out_broken) return;
    send_all(out_held);
    out_held.clear();
    std::size_t size = head.size() + 2;
    for (const std::string& piece : answer.written->pieces) size += piece.size();
    if (pipe_capacity > 0 && size <= pipe_capacity) {  // whole, as a line that fits the pipe goes
      std::string line;
      line.reserve(size);
      line += head;
      for (const std::string& piece : answer.written->pieces) line += piece;
      line += "}\n";
      return send_all(line);
    }
    send_all(head);
    for (const std::string& piece : answer.written->pieces) send_all(piece);
    send_all("}\n");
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
    if (!on_loop_thread()) wake_loop();
  }

  void request_exit(int code) {
    begin_ending();
    {
      std::lock_guard lock(mutex);
      if (!exit_code) exit_code = code;
    }
    if (!on_loop_thread()) wake_loop();
  }

  void call_finished(std::size_t line_bytes) {
    {
      std::lock_guard lock(mutex);
      --replies_in_writing;
      --pending;
      pending_bytes -= line_bytes;
    }
    if (line_bytes >= kLongLineBytes && !long_lines.trim()) trim_wanted = true;
    changed.notify_all();
    if (!on_loop_thread()) wake_loop();
  }

  // Adds a call to the calls that wait on a later line, or takes it off (mutex held).
  void count_input_waiter(std::size_t line_bytes, bool waits) {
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
  bool room_for(std::size_t line_bytes) const {
    if (exit_line_seen.load()) return true;
    std::lock_guard lock(mutex);
    const std::size_t open = pending - waiting_on_input;
    const std::size_t open_bytes = pending_bytes - waiting_on_input_bytes;
    return open == 0 || open_bytes + line_bytes <= kMaxWaitingBytes;
  }

  // Whether kMaxWaitingLines calls wait for their answers (those waiting on a later line aside).
  // A call whose answer is being written waits no more: its client may read the answer and send
  // the next call before the writing thread has counted the call off.
  bool calls_full() const {
    std::lock_guard lock(mutex);
    return pending - replies_in_writing - waiting_on_input >= kMaxWaitingLines;
  }

  CommandExitRole exit_role_of(const std::string& command) const {
    std::function<CommandExitRole(const std::string&)> role;
    {
      std::lock_guard lock(mutex);
      role = exit_role_handler;
    }
    return role ? role(command) : CommandExitRole::None;
  }

  // An exit was taken (any thread): the program hears it at once, and no writer waits any more.
  void exit_taken(bool restart) {
    std::function<void(bool)> taken;
    {
      std::lock_guard lock(mutex);
      taken = exit_taken_handler;
    }
    if (taken) taken(restart);
    begin_ending();
  }

  // The reader's thread: reads the input as it comes, at most kReadAheadBytes ahead of the loop,
  // and looks at each line of at most kExitLineBytes for an exit (see read_exit_line).
  void read_ahead() {
    std::vector<char> line;  // the line read so far while it is short; never reallocated
    line.reserve(kExitLineBytes);
    bool long_line = false;
    for (;;) {
      {
        std::unique_lock lock(in_mutex);
        in_changed.wait(lock, [this] { return in_stop || in_staged_size < kReadAheadBytes; });
        if (in_stop) break;
      }
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {in_stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fds[0].revents = POLLERR;
      }
      if (fds[1].revents != 0) break;
      // Read and staged under the lock: once the input's pipe is empty, the loop finds its bytes.
      std::unique_lock lock(in_mutex);
      char* const piece = in_staged.get() + in_staged_size;
      const ssize_t n = ::read(in_fd, piece, std::min(kReadAheadBytes - in_staged_size, kReadPieceBytes));
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        in_ended = true;
        lock.unlock();
        wake_loop();
        break;
      }
      in_staged_size += static_cast<std::size_t>(n);
      // Each line ending here is looked at before the loop can act on it.
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const std::size_t length = line_length(piece + at, static_cast<std::size_t>(n) - at);
        const bool ends = piece[at + length - 1] == '\n';
        const std::size_t text = length - (ends ? 1 : 0);
        if (!long_line && line.size() + text <= kExitLineBytes) {
          line.insert(line.end(), piece + at, piece + at + text);
        } else {
          long_line = true;
        }
        if (ends) {
          if (!long_line) read_exit_line(std::string_view(line.data(), line.size()));
          OPENSSL_cleanse(line.data(), line.size());
          line.clear();
          long_line = false;
        }
        at += length;
      }
      lock.unlock();
      wake_loop();
    }
    OPENSSL_cleanse(line.data(), line.size());
  }

  // A line the reader found whole: an exit_request, or a call of a command that quits or restarts
  // with its `install` flag from an open window, is an exit taken now; the loop acts on it in its
  // turn, taking the lines before it whatever they hold. Nothing of the line outlives this look.
  void read_exit_line(std::string_view line) {
    if (line.find("exit_request") == std::string_view::npos && line.find("quit_app") == std::string_view::npos &&
        line.find("restart_app") == std::string_view::npos) {
      return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Json value;
    if (!parse_line_json(line, kMaxNesting, value) || !value.is_object()) return wipe_json_strings(value);
    std::optional<bool> restart;
    for (const char* kind : {"call", "page_load", "menu", "close_window", "exit_request"}) {
      if (!value.contains(kind)) continue;
      if (std::string_view(kind) == "exit_request") restart = false;
      if (std::string_view(kind) != "call") break;
      const Json& cmd = value["cmd"];
      const Json& window = value["window"];
      const Json& args = value["args"];
      const CommandExitRole role = cmd.is_string() ? exit_role_of(cmd.get<std::string>()) : CommandExitRole::None;
      const bool quits = role == CommandExitRole::Quits || role == CommandExitRole::Restarts;
      if (quits && window.is_string() && window_is_open(window.get<std::string>()) && args.is_object() &&
          args.contains("install") && args["install"].is_boolean()) {
        restart = role == CommandExitRole::Restarts;
      }
      break;
    }
    wipe_json_strings(value);
    if (!restart) return;
    exit_line_seen.store(true);
    exit_taken(*restart);
    wake_loop();
  }

  // The loop's thread: takes what the reader read (answers whether anything came, or the end);
  // a line that grew past the limit is refused here.
  bool take_input(InputLines& input, bool& input_ended) {
    bool took = false;
    bool overlong = false;
    {
      std::lock_guard lock(in_mutex);
      if (in_staged_size > 0) {
        overlong = input.add(in_staged.get(), in_staged_size) == InputLines::Read::Overlong;
        OPENSSL_cleanse(in_staged.get(), in_staged_size);
        in_staged_size = 0;
        took = true;
      } else if (in_ended && !input_ended) {
        input.end();
        input_ended = true;
        took = true;
      }
    }
    in_changed.notify_all();
    if (overlong) write_error("line is longer than 64 MiB");
    return took;
  }

  // Main thread: runs the work posted so far; answers false once an exit was asked.
  bool run_posted() {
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

  bool exit_asked() const {
    std::lock_guard lock(mutex);
    return exit_code.has_value();
  }

  // Main thread: acts on one input line; its bytes are wiped once it has been parsed. A long line
  // is parsed, and its values freed, by the long-line worker.
  void handle_line(char* data, std::size_t size) {
    std::string_view line(data, size);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return write_error("line contains a NUL byte");
    if (line.starts_with(kByteOrderMark)) return write_error("line starts with a byte-order mark");
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank lines are skipped
    const bool long_line = size >= kLongLineBytes;
    Json value;
    auto parsed = long_line ? long_lines.parse(line, kMaxNesting, value) : parse_line_json(line, kMaxNesting, value);
    OPENSSL_cleanse(data, size);
    Json leftover;  // what a call's command left of its arguments
    if (parsed) {
      act_on(value, size, leftover);
    } else {
      write_error(line_json_error_text(parsed.error()));
    }
    if (long_line) {
      std::vector<Json> values;
      values.push_back(std::move(value));
      values.push_back(std::move(leftover));
      if (!long_lines.reclaim(std::move(values))) trim_wanted = true;
    }
  }

  // Main thread: acts on one parsed line.
  void act_on(Json& value, std::size_t size, Json& leftover) {
    if (!value.is_object()) return write_error("line is not a JSON object");
    if (value.contains("call")) return handle_call(value, size, leftover);
    if (value.contains("page_load")) return handle_page_load(value);
    if (value.contains("menu")) return handle_menu(value);
    if (value.contains("close_window")) return handle_close(value);
    if (value.contains("exit_request")) return ask_exit(ExitRequest{});
    if (value.contains("request")) return handle_request(value);
    if (value.contains("shell_op")) return handle_shell_op(value);
    if (value.contains("popup_closed")) return handle_popup_closed();
    if (value.contains("menu_snapshot")) return write_menu_snapshot();
    write_error(
        "line has none of the members call, page_load, menu, close_window, exit_request, request, shell_op, "
        "popup_closed, menu_snapshot");
  }

  bool window_is_open(const std::string& label) const {
    std::lock_guard lock(mutex);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }

  // Hands a call to the program; what its command leaves of the arguments is moved to `leftover`.
  void handle_call(Json& line, std::size_t line_bytes, Json& leftover) {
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
      std::optional<Bytes> bytes = ops.services().base64.decode(body->get<std::string>());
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

    // Past the calls that may wait for their answers, a call is answered at once, saying so; the
    // calls that end or restart the program, and the page's answer to an exit request, are taken
    // whatever is open.
    if (calls_full() && exit_role_of(call.command) == CommandExitRole::None) {
      OrderedJson refused;
      refused["reply"] = id;
      refused["err"] = too_many_calls_text(call.command);
      return write_line(refused);
    }
    auto reply = std::make_shared<Reply>(shared_from_this(), id, call.command, line_bytes);
    {
      std::lock_guard lock(mutex);
      ++pending;
      pending_bytes += line_bytes;
      // Answered replies are dropped from the list once it has grown to twice what is unanswered.
      if (replies.size() >= 2 * pending + 64) {
        std::erase_if(replies, [](const std::weak_ptr<Reply>& r) {
          auto held = r.lock();
          return !held || held->answered.load();
        });
      }
      replies.push_back(reply);
    }
    call.reply = [reply](CallAnswer answer) { reply->send(std::move(answer)); };
    call.waits_on_input = [weak = std::weak_ptr<Reply>(reply)](bool waits) {
      if (auto held = weak.lock()) held->set_waits_on_input(waits);
    };
    const std::string command = call.command;
    const bool taken = handlers.invoke && handlers.invoke(std::move(call));
    if (!taken) reply->send(CallAnswer{false, command_not_found_text(command)});
    if (auto* arguments = std::get_if<Json>(&call.payload)) leftover = std::move(*arguments);
  }

  // The id, window and one text member of a request or shell_op line, or an error line naming it.
  struct Addressed {
    Json id;
    std::string window;
    std::string text;
  };
  std::optional<Addressed> addressed(const Json& line, std::string_view kind, const char* member) {
    const Json& id = line[std::string(kind)];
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

  void handle_request(const Json& line) {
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
    write_response(a->id, *response);
  }

  // Writes the answer line of one request. A file's bytes are read and encoded piece by piece
  // straight into the output, so an answer of any size holds one piece in memory; when the file
  // fails before its end, the line is closed after the bytes read so far and an error line naming
  // the request follows it.
  void write_response(const Json& id, const PageResponse& response) {
    OrderedJson headers = OrderedJson::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    if (!response.file) {
      OrderedJson out;
      out["response"] = id;
      out["status"] = response.status;
      out["headers"] = std::move(headers);
      out["body_b64"] = ops.services().base64.encode(response.body);
      return write_line(out);
    }
    const std::string head = "{\"response\":" + dump(id) + ",\"status\":" + std::to_string(response.status) +
                             ",\"headers\":" + dump(headers) + ",\"body_b64\":\"";
    std::optional<std::string> failure;
    {
      std::lock_guard lock(out_mutex);
      if (out_broken) return;
      send_all(out_held);
      out_held.clear();
      // Whole groups of three bytes until the last piece, so the pieces' Base64 joins into one text.
      std::vector<char> piece(kBodyPieceBytes);
      bool ended = false;
      bool first = true;
      while (!ended && !failure && !out_broken) {
        std::size_t filled = 0;
        while (filled < piece.size()) {
          auto got = response.file->read(std::span<char>(piece).subspan(filled));
          if (!got) {
            failure = got.error().message;
            break;
          }
          if (*got == 0) {
            ended = true;
            break;
          }
          filled += *got;
        }
        std::string encoded = ops.services().base64.encode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), filled));
        if (std::exchange(first, false)) {
          if (ended || failure) {  // the whole answer in one piece: one line, written whole
            encoded.insert(0, head);
            encoded += "\"}\n";
            send_all(encoded);
            break;
          }
          send_all(head);
        }
        send_all(encoded);
        if (ended || failure) send_all("\"}\n");
      }
    }
    if (failure) {
      OrderedJson out;
      out["error"] = "request: the file could not be read to the end of the answer: " + *failure;
      out["request"] = id;
      write_line(out);
    }
  }

  void handle_shell_op(const Json& line) {
    std::optional<Addressed> a = addressed(line, "shell_op", "op");
    if (!a) return;
    auto args = line.find("args");
    auto answer = line.find("answer");
    const Json no_args = Json::object();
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
  std::expected<void, std::string> open_window(const WindowSpec& request) {
    {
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
    line["min_width"] = request.min_width ? OrderedJson(*request.min_width) : OrderedJson(nullptr);
    line["min_height"] = request.min_height ? OrderedJson(*request.min_height) : OrderedJson(nullptr);
    line["resizable"] = request.resizable;
    line["centered"] = request.centered;
    write_line(line);
    return {};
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

  // A click: only an entry the user could choose in the installed menu reaches the program; a
  // choice closes the popup that is open, after its event.
  void handle_menu(const Json& line) {
    const Json& item = line["menu"];
    if (!item.is_string()) return write_error("menu: the item id must be a string");
    if (!app_menu) return write_error("menu: no application menu is installed");
    const std::string id = item.get<std::string>();
    if (!menus.click(*app_menu, id)) return write_error("menu: no enabled entry of the application menu has that id");
    if (handlers.menu_event) handlers.menu_event(id);
    close_popup(std::nullopt);
  }

  void handle_popup_closed() {
    if (!close_popup(std::nullopt)) write_error("popup_closed: no popup menu is open");
  }

  void write_menu_snapshot() {
    OrderedJson out;
    out["menu_snapshot"] = app_menu ? menu_entries_json(menus.view(*app_menu)) : OrderedJson::array();
    write_line(out);
  }

  // Closes the open popup (only when it belongs to `window`, if one is named); its closed
  // function runs on the main thread. Answers whether a popup was open.
  bool close_popup(const std::optional<std::string>& window) {
    std::function<void()> closed;
    {
      std::lock_guard lock(mutex);
      if (!popup || (window && popup->window != *window)) return false;
      closed = std::move(popup->closed);
      popup.reset();
    }
    if (!closed) return true;
    if (on_loop_thread()) {
      closed();
    } else {
      post(std::move(closed));
    }
    return true;
  }

  std::expected<void, std::string> open_popup(const std::string& window, const MenuHandle& submenu, std::int32_t x,
                                              std::int32_t y, std::function<void()> closed) {
    if (!submenu || submenu->kind() != MenuEntryKind::Submenu) {
      return std::unexpected(std::string("only a submenu can be popped up"));
    }
    {
      std::lock_guard lock(mutex);
      if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
        return std::unexpected(std::string("no open window has that label"));
      }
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

  void handle_close(const Json& line) {
    const Json& label = line["close_window"];
    if (!label.is_string()) return write_error("close_window: the window label must be a string");
    const std::string name = label.get<std::string>();
    if (!window_is_open(name)) return write_error("close_window: no open window has that label");
    std::function<bool()> guard;
    {
      std::lock_guard lock(mutex);
      if (auto it = close_guards.find(name); it != close_guards.end()) guard = it->second;
    }
    if (guard && !guard()) {
      OrderedJson out;
      out["close_refused"] = name;
      return write_line(out);
    }
    remove_window(name);
  }

  // Main thread: raises the exit-requested event; an exit it allows ends the loop with the
  // request's code (0 for the shell's own request), a refusal is written.
  void ask_exit(const ExitRequest& request) {
    const bool allowed = handlers.exit_requested ? handlers.exit_requested(request) : true;
    if (allowed) return request_exit(request.code.value_or(0));
    end_ending();
    OrderedJson line;
    line["exit_refused"] = true;
    write_line(line);
  }

  // Main thread: raises the event for the restart, ignores its answer and ends the loop.
  void ask_restart() {
    begin_ending();
    if (handlers.exit_requested) (void)handlers.exit_requested(ExitRequest{std::nullopt, true});
    {
      std::lock_guard lock(mutex);
      if (!exit_code) {
        exit_code = 0;
        restarting = true;
      }
    }
  }

  // Writes the line of one window request, or answers that no open window has the label.
  std::expected<void, std::string> window_request(const char* member, const std::string& label) {
    if (!window_is_open(label)) return std::unexpected(std::string("no open window has that label"));
    OrderedJson line;
    line[member] = label;
    write_line(line);
    return {};
  }

  // Removes a window and writes its closed line; the last window closed asks to exit.
  bool remove_window(const std::string& label) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      auto it = std::find(windows.begin(), windows.end(), label);
      if (it == windows.end()) return false;
      windows.erase(it);
      close_guards.erase(label);
      last = windows.empty();
    }
    OrderedJson out;
    out["window_closed"] = label;
    write_line(out);
    close_popup(label);  // a popup goes with its window
    if (last) post([self = shared_from_this()] { self->ask_exit(ExitRequest{}); });
    return true;
  }

  // The one answer of one call; a reply dropped unanswered answers an error so the caller is
  // never left waiting on a call the program forgot.
  struct Reply {
    std::shared_ptr<Core> core;
    Json id;
    std::string command;
    std::size_t line_bytes;
    std::atomic<bool> answered{false};
    bool waits_on_input = false;  // guarded by the core's mutex

    Reply(std::shared_ptr<Core> c, Json i, std::string cmd, std::size_t bytes)
        : core(std::move(c)), id(std::move(i)), command(std::move(cmd)), line_bytes(bytes) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
      if (!answered.load()) {
        try {
          send(CallAnswer{false, ended_without_answer_text(command)});
        } catch (...) {
        }
      }
    }

    void send(CallAnswer answer) {
      if (answered.exchange(true)) return;
      {
        std::lock_guard lock(core->mutex);
        if (std::exchange(waits_on_input, false)) core->count_input_waiter(line_bytes, false);
        ++core->replies_in_writing;
      }
      core->write_reply(id, std::move(answer));
      core->call_finished(line_bytes);
    }

    // Counts the call among those that only a later input could end, or no longer; the loop looks
    // again, since such a call holds no room for the next line, and at the end of the input these
    // calls alone no longer hold it. Past the calls the shell keeps aside so, the call is answered
    // at once as at an exit: holding room instead could keep out the very line it waits for.
    void set_waits_on_input(bool waits) {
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
  };
};

HeadlessShell::HeadlessShell(int in_fd, int out_fd, ShellServices services, std::chrono::milliseconds exit_output_wait)
    : core_(std::make_shared<Core>(in_fd, out_fd, std::move(services), exit_output_wait)) {
  ::signal(SIGPIPE, SIG_IGN);
}

HeadlessShell::~HeadlessShell() = default;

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
  std::lock_guard lock(core_->out_mutex);
  if (core_->out_broken) return std::unexpected("headless shell: the output is closed; event " + event + " was not written");
  return {};
}

std::expected<void, std::string> HeadlessShell::create_window(const WindowSpec& request) {
  return core_->open_window(request);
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
  if (core.app_menu) return std::unexpected(std::string("an application menu is installed already"));
  core.app_menu = std::move(menu);
  OrderedJson line;
  line["app_menu"] = menu_entries_json(core.menus.view(*core.app_menu));
  core.write_line(line);
  core.menus.set_observer([&core](const MenuChange& change) { core.write_line(menu_change_json(change)); });
  return {};
}

std::expected<std::shared_ptr<const AppMenu>, std::string> HeadlessShell::remove_menu() { return core_->app_menu; }

std::expected<void, std::string> HeadlessShell::popup_menu(const std::string& window, const MenuHandle& submenu,
                                                           std::int32_t x, std::int32_t y,
                                                           std::function<void()> closed) {
  return core_->open_popup(window, submenu, x, y, std::move(closed));
}

int HeadlessShell::run_event_loop() {
  Core& core = *core_;
  core.loop_thread = std::this_thread::get_id();
  InputLines input(kMaxLineBytes);
  bool input_ended = false;
  core.in_staged = std::make_unique<char[]>(kReadAheadBytes);
  std::thread reader;
  try {
    reader = std::thread([&core] { core.read_ahead(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(core.in_mutex);
    core.in_ended = true;  // no thread to read with: the input cannot be read
  }
  // The reader stops once the loop is over, whichever way it ends.
  struct StopReader {
    Core& core;
    std::thread& reader;
    ~StopReader() {
      {
        std::lock_guard lock(core.in_mutex);
        core.in_stop = true;
      }
      core.in_changed.notify_all();
      const std::uint64_t one = 1;
      while (::write(core.in_stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      if (reader.joinable()) reader.join();
      std::lock_guard lock(core.in_mutex);
      OPENSSL_cleanse(core.in_staged.get(), core.in_staged_size);
      core.in_staged_size = 0;
    }
  } stop_reader{core, reader};
  int code = 0;
  for (;;) {
    if (!core.run_posted()) break;
    // The next line, in order, once there is room for it.
    std::optional<InputLines::Line> line = input.next();
    if (line && line->overlong) {
      core.write_error("line is longer than 64 MiB");
      input.pop();
      continue;
    }
    if (line && core.room_for(line->text.size())) {
      const std::size_t size = line->text.size();
      if (size >= kLongLineBytes) core.flush();  // the answers before a long line do not wait for its parse
      // A long line's answer is written as soon as it is made, not after its tree has been freed.
      core.hold_output = size < kLongLineBytes;
      core.handle_line(input.line_data(), size);
      core.hold_output = true;
      input.pop();
      if (size >= kLongLineBytes) {
        input.release_if_idle();
        if (!core.long_lines.trim()) core.trim_wanted = true;  // once the line's storage is back too
      }
      if (core.exit_asked()) break;
      continue;
    }
    // More lines may have come: take them before writing, unless a long line is arriving.
    if (!line && !input_ended && !input.partial_at_least(kOutputBatchBytes) && core.take_input(input, input_ended)) {
      continue;
    }
    // Nobody is left to choose in a popup once the input ended: it is dismissed, so its call is
    // answered and the loop can end.
    if (input_ended && !line && core.close_popup(std::nullopt)) continue;
    {
      // Every call answered, or those left wait on what only a later input could bring: they are
      // answered as at an exit.
      std::lock_guard lock(core.mutex);
      if (input_ended && !line && core.pending == core.waiting_on_input && core.queue.empty()) break;
    }
    // Nothing to act on now: send what was written, give freed memory back, and wait.
    core.flush();
    // glibc keeps the small blocks of a freed large value in its arenas; trimming hands those pages back.
    if (core.trim_wanted.exchange(false)) ::malloc_trim(0);
    if (!line && !input_ended && core.take_input(input, input_ended)) continue;  // a long line's next bytes
    pollfd woken{core.wake, POLLIN, 0};
    if (::poll(&woken, 1, -1) < 0 && errno != EINTR) break;
    std::uint64_t counter = 0;
    (void)!::read(core.wake, &counter, sizeof counter);
  }
  core.begin_ending();  // from here on no writer waits for the output (the end of the input too)
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Core::Reply>> open;
  {
    std::lock_guard lock(core.mutex);
    if (core.exit_code) code = *core.exit_code;
    core.exit_code = code;
    core.loop_done = true;
    dropped.swap(core.queue);
    if (core.popup) dropped.push_back(std::move(core.popup->closed));  // dropped unrun
    core.popup.reset();
    for (const auto& reply : core.replies) {
      if (auto held = reply.lock()) open.push_back(std::move(held));
    }
    core.replies.clear();
  }
  dropped.clear();
  // Every call still running is answered now; an answer another thread has begun goes out before
  // the exit line.
  for (const auto& reply : open) reply->send(CallAnswer{false, ended_without_answer_text(reply->command)});
  {
    std::unique_lock lock(core.mutex);
    core.changed.wait(lock, [&core] { return core.pending == 0; });
  }
  OrderedJson exit_line;
  if (core.restarting) {
    exit_line["restarting"] = true;
  } else {
    exit_line["exit"] = code;
  }
  core.write_line(exit_line);
  {
    std::lock_guard lock(core.out_mutex);
    core.send_all(core.out_held);
    core.out_held.clear();
    core.send_last();
  }
  core.report_dropped("by the end");
  core.loop_thread = std::thread::id{};
  return code;
}

void HeadlessShell::on_close_requested(const std::string& label, std::function<bool()> may_close) {
  std::lock_guard lock(core_->mutex);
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
  core_->post([core = core_.get(), code] { core->ask_exit(ExitRequest{code, false}); });
}

void HeadlessShell::restart() {
  core_->exit_taken(true);
  core_->post([core = core_.get()] { core->ask_restart(); });
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(core_->mutex);
  return core_->restarting;
}

}  // namespace palisor::shell

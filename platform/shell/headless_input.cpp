// The headless shell's input reader: reads the input as it comes, keeps a bounded backlog for the
// loop, looks at each short line for an exit and refuses the lines that begin past the backlog.
#include "platform/shell/headless_input.hpp"

#include "platform/shell/line_json_parser.hpp"
#include "platform/shell/refused_line.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace palisor::shell {

namespace {

// The reader keeps this much ahead of the loop, and the rest of a line begun within it (and of the
// piece read last); a line that begins past it while the loop is held is refused.
constexpr std::size_t kReadAheadBytes = 1u << 20;
constexpr std::size_t kReadPieceBytes = 64u << 10;  // one read of the reader
// The head of a line: all an exit line may be, and all a refusal reads the line's ids from.
constexpr std::size_t kLineHeadBytes = 4096;

constexpr std::string_view kNotReadReason =
    "more than 1 MiB of input was waiting to be acted on; send it again once the lines before it are answered";
constexpr std::string_view kOverlongUnaddressed =
    "line is longer than 65 MiB; no call, request or shell_op id stands in its first 4 KiB before its other members";

// The length of the line that begins `data`, with its line feed (all of it when it has none).
std::size_t input_line_length(const char* data, std::size_t size) {
  const void* end = std::memchr(data, '\n', size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

}  // namespace

HeadlessInput::HeadlessInput(int in_fd, Listener& listener, std::size_t max_line_bytes)
    : in_fd_(in_fd), listener_(listener), max_line_(max_line_bytes) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error("headless shell: cannot create its wake descriptor");
  line_.reserve(kLineHeadBytes);
}

HeadlessInput::~HeadlessInput() {
  stop();
  ::close(stop_fd_);
}

void HeadlessInput::start() {
  try {
    thread_ = std::thread([this] { read_ahead(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    ended_ = true;  // no thread to read with: the input cannot be read
  }
}

void HeadlessInput::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  taken_.notify_all();
  const std::uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  staged_.release();
  line_staged_ = 0;
}

bool HeadlessInput::take(InputLines& input, bool& input_ended) {
  std::lock_guard lock(mutex_);
  // Once the input ended, the line begun is its last line, unterminated.
  const std::size_t whole = ended_ ? staged_.size() : whole_bytes();
  if (whole == 0 && !std::exchange(loop_waiting_, true)) taken_.notify_all();
  if (whole > 0) {
    input.take(staged_, whole);
    if (ended_) line_staged_ = 0;
    exit_kept_past_bound_ = false;
    held_ = false;
    loop_waiting_ = false;
    taken_.notify_all();
    if (staged_.capacity() > 2 * kReadAheadBytes) staged_.shrink(kReadAheadBytes);  // the room of a long line goes back
    return true;
  }
  if (ended_ && !input_ended) {
    input.end();
    input_ended = true;
    return true;
  }
  return false;
}

// Keeps the next bytes of the line begun, compacted (mutex_ held); a line that comes to decode to
// more than the bound is refused at once.
void HeadlessInput::keep(const char* bytes, std::size_t size, std::vector<OrderedJson>& refusals) {
  if (size == 0) return;
  const std::size_t written = compactor_.add(bytes, size, staged_.room(size + LineCompactor::kMostHeld));
  staged_.commit(written);
  line_staged_ += written;
  if (compactor_.counted() > max_line_) refuse_long_line(refusals);
}

// The line kept has ended: what its compactor held back is kept too (mutex_ held).
void HeadlessInput::end_kept_line(std::vector<OrderedJson>& refusals) {
  const std::size_t written = compactor_.finish(staged_.room(LineCompactor::kMostHeld));
  staged_.commit(written);
  line_staged_ += written;
  if (compactor_.counted() > max_line_) refuse_long_line(refusals);
  compactor_.reset();
}

// The line begun decodes to more than the bound (its head, kLineHeadBytes, was read): it is
// answered now, and what was kept of it goes, its pages too (mutex_ held).
void HeadlessInput::refuse_long_line(std::vector<OrderedJson>& refusals) {
  staged_.truncate(whole_bytes());
  line_staged_ = 0;
  staged_.shrink(kReadAheadBytes);
  compactor_.reset();
  line_kept_ = false;
  line_refused_ = true;
  refusals.push_back(refusal_of_line(std::string_view(line_.data(), line_.size()), kHeadlessOverlongText,
                                     kOverlongUnaddressed));
}

void HeadlessInput::read_ahead() {
  const auto piece = std::make_unique<char[]>(kReadPieceBytes);
  for (;;) {
    {
      // A full backlog waits for the loop while the loop takes lines; a loop that takes none for
      // kHeadlessHeldAfter is held, and the reader reads on to see an exit line. A loop that took
      // every whole line and waits for the line begun is not held: the reader reads on.
      std::unique_lock lock(mutex_);
      const auto room = [&] {
        return stopping_ || staged_.size() < kReadAheadBytes || (loop_waiting_ && whole_bytes() == 0);
      };
      if (!held_ && !room()) {
        const bool free = taken_.wait_for(lock, kHeadlessHeldAfter, room);
        if (stopping_) break;
        if (!free) held_ = true;
        continue;
      }
    }
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fds[0].revents = POLLERR;
    }
    if (fds[1].revents != 0) break;
    std::vector<OrderedJson> refusals;
    bool lines_came = false;
    {
      // Read and staged under the lock: once the input's pipe is empty, the loop finds its bytes.
      std::unique_lock lock(mutex_);
      const ssize_t n = ::read(in_fd_, piece.get(), kReadPieceBytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        if (line_begun_ && line_kept_) end_kept_line(refusals);
        if (line_begun_ && !line_kept_ && !line_refused_) {
          refuse(std::string_view(line_.data(), line_.size()), !line_long_, refusals);
        }
        // The refusals go out before the loop can see the end, after which it writes its exit line.
        lock.unlock();
        if (!refusals.empty()) listener_.refused(refusals);
        lock.lock();
        ended_ = true;
        lock.unlock();
        listener_.input_came();
        break;
      }
      const std::size_t size = static_cast<std::size_t>(n);
      for (std::size_t at = 0; at < size;) {
        const ScanStop stop = scan(piece.get() + at, size - at, refusals);
        at += stop.consumed;
        lines_came = lines_came || stop.line_ended;
        if (!stop.exit) continue;
        // An exit line is complete for the loop only once the refusals of the lines before it are
        // written: the loop may act on it at once, and nothing is written after its exit line.
        // The exit is taken first, so no write waits for an output nobody reads from then on.
        lock.unlock();
        listener_.exit_line(*stop.exit);
        if (!refusals.empty()) listener_.refused(std::exchange(refusals, {}));
        lock.lock();
        staged_.append("\n", 1);
        line_staged_ = 0;
        lock.unlock();
        listener_.input_came();
        lock.lock();
      }
      OPENSSL_cleanse(piece.get(), size);
    }
    if (!refusals.empty()) listener_.refused(refusals);
    if (lines_came) listener_.input_came();
  }
  OPENSSL_cleanse(line_.data(), line_.size());
}

// Each line ending here is looked at before the loop can act on it (mutex_ held). Whether a line
// is kept is decided as it begins; an exit line is kept in any case, once past the bound. The scan
// stops after an exit line, whose line feed the caller stages once the refusals before it are out.
HeadlessInput::ScanStop HeadlessInput::scan(const char* piece, std::size_t size, std::vector<OrderedJson>& refusals) {
  bool line_ended = false;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = input_line_length(piece + at, size - at);
    const bool ends = piece[at + length - 1] == '\n';
    const std::size_t text = length - (ends ? 1 : 0);
    if (!line_begun_) {
      line_begun_ = true;
      // Past the bound only while the loop is held: else the reader waits for room before it reads
      // on, and the rest of the piece it read already is kept.
      line_kept_ = staged_.size() < kReadAheadBytes || !held_;
    }
    // The head of the line: all of a short one, the first kLineHeadBytes of a longer one.
    const std::size_t room = kLineHeadBytes - line_.size();
    line_.insert(line_.end(), piece + at, piece + at + std::min(text, room));
    if (text > room) line_long_ = true;
    if (line_kept_) keep(piece + at, text, refusals);
    if (ends) {
      if (line_kept_) end_kept_line(refusals);
      const std::string_view line(line_.data(), line_.size());
      const std::optional<bool> exit = line_long_ || line_refused_ ? std::nullopt : exit_of(line);
      const bool kept = line_kept_ || (exit && !exit_kept_past_bound_);
      if (kept && !line_kept_) {
        keep(line_.data(), line_.size(), refusals);
        end_kept_line(refusals);
        exit_kept_past_bound_ = true;
      }
      if (kept && !exit) {
        staged_.append("\n", 1);
        line_staged_ = 0;
        line_ended = true;
      }
      if (!kept && !line_refused_) refuse(line, !line_long_, refusals);
      OPENSSL_cleanse(line_.data(), line_.size());
      line_.clear();
      line_long_ = false;
      line_begun_ = false;
      line_refused_ = false;
      if (kept && exit) {
        exit_line_seen_.store(true);
        return ScanStop{at + length, exit, line_ended};
      }
    }
    at += length;
  }
  return ScanStop{size, std::nullopt, line_ended};
}

// A line the reader found whole: an exit_request, or a call of a command that quits or restarts
// with its `install` flag from an open window, is an exit (answered: a restart or not). Nothing
// of the line outlives this look.
std::optional<bool> HeadlessInput::exit_of(std::string_view line) const {
  if (line.find("exit_request") == std::string_view::npos && line.find("quit_app") == std::string_view::npos &&
      line.find("restart_app") == std::string_view::npos) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Json value;
  if (!parse_line_json(line, kHeadlessMaxNesting, value) || !value.is_object()) {
    wipe_json_strings(value);
    return std::nullopt;
  }
  std::optional<bool> restart;
  for (const char* kind : {"call", "page_load", "menu", "close_window", "exit_request"}) {
    if (!value.contains(kind)) continue;
    if (std::string_view(kind) == "exit_request") restart = false;
    if (std::string_view(kind) != "call") break;
    const Json& cmd = value["cmd"];
    const Json& window = value["window"];
    const Json& args = value["args"];
    const CommandExitRole role = cmd.is_string() ? listener_.exit_role(cmd.get<std::string>()) : CommandExitRole::None;
    const bool quits = role == CommandExitRole::Quits || role == CommandExitRole::Restarts;
    if (quits && window.is_string() && listener_.window_open(window.get<std::string>()) && args.is_object() &&
        args.contains("install") && args["install"].is_boolean()) {
      restart = role == CommandExitRole::Restarts;
    }
    break;
  }
  wipe_json_strings(value);
  return restart;
}

// The answer of a line not kept (refused_line.hpp). Blank lines are skipped, as the loop skips them.
void HeadlessInput::refuse(std::string_view head, bool whole, std::vector<OrderedJson>& refusals) const {
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
  if (whole && head.find_first_not_of(" \t") == std::string_view::npos) return;
  refusals.push_back(refusal_of_line(head, kNotReadReason, "line was not read: " + std::string(kNotReadReason)));
}

}  // namespace palisor::shell

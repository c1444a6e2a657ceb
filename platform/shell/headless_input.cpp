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
#include <stdexcept>
#include <system_error>
#include <utility>

namespace palisor::shell {

namespace {

// The reader keeps this much ahead of the loop, and the rest of a line begun within it (and of the
// piece read last); a line that begins past it while the loop is held is refused.
constexpr std::size_t kReadAheadBytes = 1u << 20;
constexpr std::size_t kReadPieceBytes = 64u << 10;  // one read of the reader
constexpr std::size_t kExitLineBytes = 4096;        // a longer line is not looked at as an exit line
// What a line kept in the backlog may put there: one byte past the longest line the loop takes
// (however its strings are escaped) tells the loop it is too long; the rest of it, up to its line
// feed, is dropped here.
constexpr std::size_t kMaxStagedLineBytes = kHeadlessMaxRawLineBytes + 1;

constexpr std::string_view kNotReadReason =
    "more than 1 MiB of input was waiting to be acted on; send it again once the lines before it are answered";

// The length of the line that begins `data`, with its line feed (all of it when it has none).
std::size_t input_line_length(const char* data, std::size_t size) {
  const void* end = std::memchr(data, '\n', size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

}  // namespace

HeadlessInput::HeadlessInput(int in_fd, Listener& listener) : in_fd_(in_fd), listener_(listener) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error("headless shell: cannot create its wake descriptor");
  line_.reserve(kExitLineBytes);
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
  if (staged_) OPENSSL_cleanse(staged_.get(), staged_size_);
  staged_size_ = 0;
}

bool HeadlessInput::take(InputLines& input, bool& input_ended, bool& overlong) {
  std::lock_guard lock(mutex_);
  if (staged_size_ > 0) {
    overlong = input.add(staged_.get(), staged_size_) == InputLines::Read::Overlong;
    OPENSSL_cleanse(staged_.get(), staged_size_);
    staged_size_ = 0;
    exit_kept_past_bound_ = false;
    held_ = false;
    taken_.notify_all();
    if (staged_capacity_ > 2 * kReadAheadBytes) {  // the room of a long line goes back
      staged_.reset();
      staged_capacity_ = 0;
    }
    return true;
  }
  if (ended_ && !input_ended) {
    input.end();
    input_ended = true;
    return true;
  }
  return false;
}

// Adds bytes to the backlog (mutex_ held); storage it outgrows is wiped before it is freed.
void HeadlessInput::stage(const char* bytes, std::size_t size) {
  if (size == 0) return;
  if (staged_size_ + size > staged_capacity_) {
    // Doubling, though never much past what the backlog may hold: its 1 MiB and the longest line.
    constexpr std::size_t kMost = kReadAheadBytes + kMaxStagedLineBytes + kReadPieceBytes;
    const std::size_t capacity =
        std::max({std::min(2 * staged_capacity_, kMost), staged_size_ + size, kReadPieceBytes});
    auto grown = std::make_unique<char[]>(capacity);
    if (staged_size_ > 0) {
      std::memcpy(grown.get(), staged_.get(), staged_size_);
      OPENSSL_cleanse(staged_.get(), staged_size_);
    }
    staged_ = std::move(grown);
    staged_capacity_ = capacity;
  }
  std::memcpy(staged_.get() + staged_size_, bytes, size);
  staged_size_ += size;
}

void HeadlessInput::read_ahead() {
  const auto piece = std::make_unique<char[]>(kReadPieceBytes);
  for (;;) {
    {
      // A full backlog waits for the loop while the loop takes lines; a loop that takes none for
      // kHeadlessHeldAfter is held, and the reader reads on to see an exit line.
      std::unique_lock lock(mutex_);
      if (!held_ && staged_size_ >= kReadAheadBytes) {
        const bool room = taken_.wait_for(lock, kHeadlessHeldAfter,
                                          [&] { return stopping_ || staged_size_ < kReadAheadBytes; });
        if (stopping_) break;
        if (!room) held_ = true;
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
    {
      // Read and staged under the lock: once the input's pipe is empty, the loop finds its bytes.
      std::unique_lock lock(mutex_);
      const ssize_t n = ::read(in_fd_, piece.get(), kReadPieceBytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        if (line_begun_ && !line_kept_) refuse(std::string_view(line_.data(), line_.size()), !line_long_, refusals);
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
        if (!stop.exit) continue;
        // An exit line is complete for the loop only once the refusals of the lines before it are
        // written: the loop may act on it at once, and nothing is written after its exit line.
        // The exit is taken first, so no write waits for an output nobody reads from then on.
        lock.unlock();
        listener_.exit_line(*stop.exit);
        if (!refusals.empty()) listener_.refused(std::exchange(refusals, {}));
        lock.lock();
        stage("\n", 1);
        lock.unlock();
        listener_.input_came();
        lock.lock();
      }
      OPENSSL_cleanse(piece.get(), size);
    }
    if (!refusals.empty()) listener_.refused(refusals);
    listener_.input_came();
  }
  OPENSSL_cleanse(line_.data(), line_.size());
}

// Each line ending here is looked at before the loop can act on it (mutex_ held). Whether a line
// is kept is decided as it begins; an exit line is kept in any case, once past the bound. The scan
// stops after an exit line, whose line feed the caller stages once the refusals before it are out.
HeadlessInput::ScanStop HeadlessInput::scan(const char* piece, std::size_t size, std::vector<OrderedJson>& refusals) {
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = input_line_length(piece + at, size - at);
    const bool ends = piece[at + length - 1] == '\n';
    const std::size_t text = length - (ends ? 1 : 0);
    if (!line_begun_) {
      line_begun_ = true;
      // Past the bound only while the loop is held: else the reader waits for room before it reads
      // on, and the rest of the piece it read already is kept.
      line_kept_ = staged_size_ < kReadAheadBytes || !held_;
      line_staged_ = 0;
    }
    // The head of the line: all of a short one, the first kExitLineBytes of a longer one.
    const std::size_t room = kExitLineBytes - line_.size();
    line_.insert(line_.end(), piece + at, piece + at + std::min(text, room));
    if (text > room) line_long_ = true;
    if (line_kept_) {
      const std::size_t kept = std::min(text, kMaxStagedLineBytes - std::min(line_staged_, kMaxStagedLineBytes));
      stage(piece + at, kept);
      line_staged_ += kept;
    }
    if (ends) {
      const std::string_view line(line_.data(), line_.size());
      const std::optional<bool> exit = line_long_ ? std::nullopt : exit_of(line);
      const bool kept = line_kept_ || (exit && !exit_kept_past_bound_);
      if (kept && !line_kept_) {
        stage(line_.data(), line_.size());
        exit_kept_past_bound_ = true;
      }
      if (kept && !exit) stage("\n", 1);
      if (!kept) refuse(line, !line_long_, refusals);
      OPENSSL_cleanse(line_.data(), line_.size());
      line_.clear();
      line_long_ = false;
      line_begun_ = false;
      if (kept && exit) {
        exit_line_seen_.store(true);
        return ScanStop{at + length, exit};
      }
    }
    at += length;
  }
  return ScanStop{size, std::nullopt};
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

// The headless shell's output: lines written whole, a pipe fed whole lines only, and the backlog
// of an exit that keeps what the output does not take.
#include "platform/shell/headless_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace palisor::shell {

namespace {

constexpr std::size_t kOutputBatchBytes = 64u << 10;  // the loop's own lines held for one write
constexpr std::size_t kBodyPieceBytes = 3u << 18;     // a file answer's bytes read and encoded at a time (768 KiB)
constexpr int kEmptyPipePollMs = 2;                   // how often a long line looks whether the pipe emptied

std::string dump_output_value(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_output_id(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The length of the line that begins `data`, with its line feed (all of it when it has none).
std::size_t output_line_length(const char* data, std::size_t size) {
  const void* end = std::memchr(data, '\n', size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

// The line that stands in for a call's answer dropped while ending.
std::string ending_refusal(std::string_view id_text) {
  std::string line = "{\"reply\":";
  line += id_text;
  line += ",\"err\":\"";
  line += kEndingRefusalText;
  line += "\"}\n";
  return line;
}

// The id of the call an output line answers (its reply, or an error line naming the call) as
// written, or nothing.
std::string answered_call_of(const OrderedJson& value) {
  if (!value.is_object()) return {};
  auto id = value.find("reply");
  if (id == value.end() && value.contains("error")) id = value.find("call");
  return id == value.end() ? std::string() : dump_output_value(*id);
}

}  // namespace

HeadlessOutput::HeadlessOutput(int out_fd, std::chrono::milliseconds exit_output_wait, EndingRoom room)
    : out_fd_(out_fd), exit_output_wait_(exit_output_wait), room_(room) {
  out_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (out_wake_ < 0) throw std::runtime_error("headless shell: cannot create its wake descriptor");
  struct stat about {};
  if (::fstat(out_fd_, &about) == 0 && S_ISSOCK(about.st_mode)) {
    out_kind_ = OutKind::Socket;
  } else if (::fstat(out_fd_, &about) == 0 && S_ISFIFO(about.st_mode)) {
    // A description of its own, so the flag changes nothing for whoever shares the pipe.
    const std::string path = "/proc/self/fd/" + std::to_string(out_fd_);
    out_own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    out_kind_ = out_own_ >= 0 ? OutKind::OwnPipe : OutKind::Pipe;
    const int capacity = ::fcntl(out_fd_, F_GETPIPE_SZ);
    pipe_capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : PIPE_BUF;
  }
}

HeadlessOutput::~HeadlessOutput() {
  ::close(out_wake_);
  if (out_own_ >= 0) ::close(out_own_);
}

void HeadlessOutput::begin_ending() {
  std::int64_t none = 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  ending_since_.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  ending_.store(true);
  const std::uint64_t one = 1;
  while (::write(out_wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void HeadlessOutput::end_ending() {
  std::lock_guard lock(mutex_);
  ending_.store(false);
  ending_since_.store(0);
  std::uint64_t counter = 0;
  (void)!::read(out_wake_, &counter, sizeof counter);
}

HeadlessOutput::Dropped HeadlessOutput::take_dropped() {
  std::lock_guard lock(mutex_);
  return Dropped{std::exchange(dropped_lines_, 0), std::exchange(refused_answers_, 0), answer_lost_};
}

bool HeadlessOutput::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

bool HeadlessOutput::pipe_empty() const {
  int queued = 0;
  return ::ioctl(out_fd_, FIONREAD, &queued) != 0 || queued == 0;
}

// Writes what the output takes now, without waiting, ending at a line's end where the output is
// a pipe (mutex_ held): whole lines of at most PIPE_BUF together, or one longer line into an
// empty pipe; a line longer than the pipe holds, and the rest of a line begun, go as they fit.
// Answers the bytes written, 0 when the output has no room for them (need_empty_: until the pipe
// is empty), -1 when it failed.
ssize_t HeadlessOutput::write_now(const char* data, std::size_t size) {
  need_empty_ = false;
  std::size_t want = size;
  bool whole = false;
  if (pipe_capacity_ > 0 && !mid_line_) {
    const std::size_t first = output_line_length(data, size);
    if (first <= PIPE_BUF) {
      want = first;
      while (want < size) {
        const std::size_t next = output_line_length(data + want, size - want);
        if (want + next > PIPE_BUF) break;
        want += next;
      }
      whole = true;
    } else if (first <= pipe_capacity_ && data[first - 1] == '\n') {
      if (!pipe_empty()) {
        need_empty_ = true;
        return 0;
      }
      want = first;
      whole = true;
    }
  }
  const ssize_t n = write_some(data, want, whole);
  if (n > 0) mid_line_ = data[n - 1] != '\n';
  return n;
}

// Writes what the output takes now, without waiting; answers the bytes written, 0 when it has
// no room (errno EAGAIN), -1 when it failed.
ssize_t HeadlessOutput::write_some(const char* data, std::size_t size, bool whole) {
  for (;;) {
    ssize_t n = -1;
    switch (out_kind_) {
      case OutKind::OwnPipe: n = ::write(out_own_, data, size); break;
      case OutKind::Socket: n = ::send(out_fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case OutKind::Pipe:
      case OutKind::Other: {
        pollfd room{out_fd_, POLLOUT, 0};
        const int ready = ::poll(&room, 1, 0);
        if (ready == 0) {
          errno = EAGAIN;
          return 0;
        }
        // A pipe with room takes PIPE_BUF bytes without blocking; anything else takes what it takes.
        n = ::write(out_fd_, data, out_kind_ == OutKind::Pipe && !whole ? std::min<std::size_t>(size, PIPE_BUF) : size);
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
bool HeadlessOutput::wait_for_room(int timeout_ms, bool wakeable) {
  if (need_empty_) {  // a pipe says when it has room, not when it is empty: look again shortly
    pollfd woken{out_wake_, POLLIN, 0};
    const int step = timeout_ms < 0 ? kEmptyPipePollMs : std::min(timeout_ms, kEmptyPipePollMs);
    const int n = ::poll(&woken, wakeable ? 1 : 0, step);
    return !(n > 0 || (timeout_ms >= 0 && timeout_ms <= kEmptyPipePollMs));
  }
  pollfd fds[2] = {{out_fd_, POLLOUT, 0}, {out_wake_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, wakeable ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return fds[0].revents != 0;
  }
}

// Writes what waits in the backlog (mutex_ held): while not ending it waits for the output;
// while ending it writes what the output takes now and keeps the rest (see keep()).
void HeadlessOutput::drain_backlog() {
  while (backlog_done_ < backlog_.size() && !broken_) {
    const ssize_t n = write_now(backlog_.data() + backlog_done_, backlog_.size() - backlog_done_);
    if (n < 0) {
      broken_ = true;
      break;
    }
    if (n > 0) {
      backlog_done_ += static_cast<std::size_t>(n);
      continue;
    }
    if (ending_.load() || !wait_for_room(-1, true)) break;
  }
  if (broken_ || backlog_done_ == backlog_.size()) {
    backlog_.clear();
    backlog_done_ = 0;
  } else if (backlog_done_ > backlog_.size() / 2) {
    backlog_.erase(0, backlog_done_);
    backlog_done_ = 0;
  }
}

// Writes all of `text` (mutex_ held), after what waits in the backlog; after a failed write
// every later line is dropped. Once an exit is asked no writer waits: what the output does not
// take stays in the backlog, in order, for the last line's bounded wait.
void HeadlessOutput::send_all(std::string_view text, const OwedAnswers& owed) {
  if (broken_ || text.empty()) return;
  if (backlog_done_ < backlog_.size() || dropping_line_) {
    keep(text, owed, 0);
    return drain_backlog();
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write_now(text.data() + done, text.size() - done);
    if (n < 0) {
      broken_ = true;
      return;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size()) return;
  backlog_.clear();
  backlog_done_ = 0;
  keep(text.substr(done), owed, done);
  drain_backlog();
}

void HeadlessOutput::send_held() {
  send_all(held_, held_owed_);
  held_.clear();
  held_owed_.clear();
}

// Keeps `text` in the backlog, after what waits there (mutex_ held); `owed` names the calls the
// answers among its lines answer, at their ends counted from `base` (the text's offset in what
// was sent). While ending, a line that would take the lines kept past their room is dropped
// whole and counted instead, and a line that goes in pieces and is given up so is dropped with the
// rest of its pieces; a call's answer leaves its refusal in its place.
void HeadlessOutput::keep(std::string_view text, const OwedAnswers& owed, std::size_t base) {
  const std::size_t room = last_line_ ? room_.lines + room_.reserved : room_.lines;
  if (!dropping_line_ && (!ending_.load() || kept_bytes() + text.size() <= room)) {
    backlog_.append(text);
    return;
  }
  std::size_t next = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = output_line_length(text.data() + at, text.size() - at);
    const std::string_view line = text.substr(at, length);
    const std::string* id = owed_for(owed, next, base + at + length);
    at += length;
    const bool ends = line.back() == '\n';
    if (dropping_line_) {  // the rest of a line given up
      dropping_line_ = !ends;
      continue;
    }
    if (kept_bytes() + line.size() <= room) {
      backlog_.append(line);
      continue;
    }
    give_up_line(id);
    dropping_line_ = !ends;
  }
}

// The call the line ending at `line_end` answers: one of `owed` (looked up in order from `next`),
// or that of the answer written in pieces now.
const std::string* HeadlessOutput::owed_for(const OwedAnswers& owed, std::size_t& next, std::size_t line_end) const {
  while (next < owed.size() && owed[next].line_end < line_end) ++next;
  if (next < owed.size() && owed[next].line_end == line_end) return &owed[next].id;
  return pieced_id_.empty() ? nullptr : &pieced_id_;
}

// Gives up the line being taken (mutex_ held): what the backlog holds of it goes with it; a line
// the output has the head of already is cut there and closed by a line feed, so the lines after
// it stand whole. The answer of the call `id` leaves its refusal in its place, in the room kept for
// refusals.
void HeadlessOutput::give_up_line(const std::string* id) {
  ++dropped_lines_;
  bool cut = false;
  const std::size_t last = std::string_view(backlog_).substr(backlog_done_).rfind('\n');
  if (last != std::string_view::npos) {
    backlog_.resize(backlog_done_ + last + 1);
  } else {
    backlog_.resize(backlog_done_);
    cut = mid_line_;  // whatever the output took last is this line's head
  }
  if (cut) backlog_.push_back('\n');
  if (id == nullptr) return;
  const std::string refusal = ending_refusal(*id);
  if (kept_bytes() + refusal.size() > room_.lines + room_.reserved) {
    answer_lost_ = true;
    return;
  }
  backlog_ += refusal;
  ++refused_answers_;
}

// The last write (mutex_ held): what waits goes out if the output takes it before
// exit_output_wait_ has passed since the ending began; the rest is dropped. Nothing is written after.
void HeadlessOutput::send_last() {
  const auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ending_since_.load()));
  const auto deadline = since + exit_output_wait_;
  while (backlog_done_ < backlog_.size() && !broken_) {
    const ssize_t n = write_now(backlog_.data() + backlog_done_, backlog_.size() - backlog_done_);
    if (n < 0) break;
    if (n > 0) {
      backlog_done_ += static_cast<std::size_t>(n);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for_room(static_cast<int>(left.count()) + 1, false)) break;
  }
  if (!broken_) {
    // What the output did not take goes whole; a line it has the head of already is counted too.
    const std::string_view rest = std::string_view(backlog_).substr(backlog_done_);
    dropped_lines_ += static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) +
                      (!rest.empty() && rest.back() != '\n' ? 1 : 0);
  }
  backlog_.clear();
  backlog_done_ = 0;
  broken_ = true;  // the exit line is the last line
}

void HeadlessOutput::write_line(const OrderedJson& value, bool hold) {
  std::string text = dump_output_value(value);
  text.push_back('\n');
  std::string call = answered_call_of(value);
  std::lock_guard lock(mutex_);
  if (broken_) return;
  if (hold && held_.size() + text.size() <= kOutputBatchBytes) {
    held_ += text;
    if (!call.empty()) held_owed_.push_back(OwedAnswer{held_.size(), std::move(call)});
    return;
  }
  send_held();
  if (call.empty()) return send_all(text);
  send_all(text, OwedAnswers{OwedAnswer{text.size(), std::move(call)}});
}

void HeadlessOutput::flush() {
  std::lock_guard lock(mutex_);
  send_held();
}

// An answer already written as text goes into the line as it is, between the line's own members,
// without being parsed or copied again; the lines held before it go first, so the order stays.
void HeadlessOutput::write_reply(const Json& id, CallAnswer answer, bool hold) {
  if (!answer.written) {
    OrderedJson line;
    line["reply"] = id;
    line[answer.ok ? "ok" : "err"] = std::move(answer.value);
    write_line(line, hold);
    return;
  }
  const std::string id_text = dump_output_id(id);
  const std::string head = "{\"reply\":" + id_text + (answer.ok ? ",\"ok\":" : ",\"err\":");
  std::lock_guard lock(mutex_);
  if (broken_) return;
  send_held();
  std::size_t size = head.size() + 2;
  for (const std::string& piece : answer.written->pieces) size += piece.size();
  pieced_id_ = id_text;  // every piece below is of this one line
  if (pipe_capacity_ > 0 && size <= pipe_capacity_) {  // whole, as a line that fits the pipe goes
    std::string line;
    line.reserve(size);
    line += head;
    for (const std::string& piece : answer.written->pieces) line += piece;
    line += "}\n";
    send_all(line);
  } else {
    send_all(head);
    for (const std::string& piece : answer.written->pieces) send_all(piece);
    send_all("}\n");
  }
  pieced_id_.clear();
}

// A file's bytes are read and encoded piece by piece straight into the output, so an answer of
// any size holds one piece in memory.
std::optional<std::string> HeadlessOutput::write_response(
    const Json& id, const PageResponse& response,
    const std::function<std::string(std::span<const std::uint8_t>)>& encode, bool hold) {
  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  if (!response.file) {
    OrderedJson out;
    out["response"] = id;
    out["status"] = response.status;
    out["headers"] = std::move(headers);
    out["body_b64"] = encode(response.body);
    write_line(out, hold);
    return std::nullopt;
  }
  const std::string head = "{\"response\":" + dump_output_id(id) + ",\"status\":" + std::to_string(response.status) +
                           ",\"headers\":" + dump_output_value(headers) + ",\"body_b64\":\"";
  std::optional<std::string> failure;
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  send_held();
  // Whole groups of three bytes until the last piece, so the pieces' Base64 joins into one text.
  std::vector<char> piece(kBodyPieceBytes);
  bool ended = false;
  bool first = true;
  while (!ended && !failure && !broken_) {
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
    std::string encoded =
        encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), filled));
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
  return failure;
}

void HeadlessOutput::write_last(const OrderedJson& line) {
  std::string text = dump_output_value(line);
  text.push_back('\n');
  std::lock_guard lock(mutex_);
  if (broken_) return;
  send_held();
  if (answer_lost_) {
    ++dropped_lines_;  // a caller must not see the end with a call of its unanswered
  } else {
    last_line_ = true;
    send_all(text);
  }
  send_last();
}

}  // namespace palisor::shell

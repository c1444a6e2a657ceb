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
#include <iterator>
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
constexpr std::size_t kGatherBytes = 64u << 10;       // short lines of the backlog joined for one write
// The last share of the exit's output wait (a quarter) is kept for what the exit owes after the
// line being written: its line feed, the refusals and the exit line.
constexpr int kEndShare = 4;

std::string dump_output_id(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The length of the line that begins `data`, with its line feed (all of it when it has none).
std::size_t output_line_length(const char* data, std::size_t size) {
  const void* end = std::memchr(data, '\n', size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

}  // namespace

HeadlessOutput::HeadlessOutput(int out_fd, std::chrono::milliseconds exit_output_wait,
                               const EndingRefusals::Encode& encode, EndingRoom room)
    : out_fd_(out_fd), exit_output_wait_(exit_output_wait), room_(room), encode_(encode), refusals_(encode) {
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
  drain_backlog();  // as any writer waits, so what is reported dropped then was written in its place
}

HeadlessOutput::Dropped HeadlessOutput::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, Dropped{});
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
// empty pipe; a line longer than the pipe holds, and the rest of a line begun (alone, so the lines
// after it go whole again), go as they fit. Answers the bytes written, 0 when the output has no
// room for them (need_empty_: until the pipe is empty), -1 when it failed.
ssize_t HeadlessOutput::write_now(const char* data, std::size_t size) {
  need_empty_ = false;
  std::size_t want = size;
  bool whole = false;
  if (pipe_capacity_ > 0) {
    const std::size_t first = output_line_length(data, size);
    want = first;  // the rest of a line begun, or a line longer than the pipe holds, alone
    if (!mid_line_ && first <= PIPE_BUF) {
      while (want < size) {
        const std::size_t next = output_line_length(data + want, size - want);
        if (want + next > PIPE_BUF) break;
        want += next;
      }
      whole = true;
    } else if (!mid_line_ && first <= pipe_capacity_ && data[first - 1] == '\n') {
      if (!pipe_empty()) {
        need_empty_ = true;
        return 0;
      }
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

// One write from the front of the backlog (mutex_ held): the first line's rest, joined with the
// whole short lines after it; answers what write_now() answers.
ssize_t HeadlessOutput::write_backlog() {
  const std::string_view first = std::string_view(backlog_.front().text).substr(front_done_);
  std::string_view data = first;
  if (first.size() < kGatherBytes && backlog_.size() > 1 &&
      first.size() + backlog_[1].text.size() <= kGatherBytes) {
    gathered_.assign(first);
    for (auto it = std::next(backlog_.begin());
         it != backlog_.end() && gathered_.size() + it->text.size() <= kGatherBytes; ++it) {
      gathered_ += it->text;
    }
    data = gathered_;
  }
  const ssize_t n = write_now(data.data(), data.size());
  if (n > 0) took(static_cast<std::size_t>(n));
  return n;
}

// The output took `bytes` from the front of the backlog (mutex_ held); a refusal or a line feed
// closing a cut line counts once it is out whole.
void HeadlessOutput::took(std::size_t bytes) {
  kept_bytes_ -= bytes;
  while (bytes > 0) {
    Kept& front = backlog_.front();
    const std::size_t rest = front.text.size() - front_done_;
    if (bytes < rest) {
      front_done_ += bytes;
      return;
    }
    bytes -= rest;
    if (front.role == Role::Refusal) ++dropped_.refused;
    if (front.role == Role::Close) ++dropped_.cut;
    backlog_.pop_front();
    front_done_ = 0;
  }
}

void HeadlessOutput::clear_backlog() {
  backlog_.clear();
  front_done_ = 0;
  kept_bytes_ = 0;
}

// Writes from the backlog what the output takes now (mutex_ held); answers whether lines are left
// that wait for room (false once it is empty or a write failed).
bool HeadlessOutput::write_what_is_taken() {
  while (!backlog_.empty() && !broken_) {
    const ssize_t n = write_backlog();
    if (n < 0) broken_ = true;
    if (n == 0) return true;
  }
  return false;
}

// Writes what waits in the backlog (mutex_ held): while not ending it waits for the output;
// while ending it writes what the output takes now and keeps the rest (see keep()).
void HeadlessOutput::drain_backlog() {
  while (write_what_is_taken() && !ending_.load() && wait_for_room(-1, true)) {
  }
  if (broken_) clear_backlog();
}

// Writes all of `text` (mutex_ held), after what waits in the backlog; after a failed write
// every later line is dropped. Once an exit is asked no writer waits: what the output does not
// take stays in the backlog, in order, for the last line's bounded wait.
void HeadlessOutput::send_all(std::string_view text, const OwedAnswers& owed) {
  if (broken_ || text.empty()) return;
  if (!backlog_.empty() || dropping_line_) {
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
  keep(text.substr(done), owed, done);
  drain_backlog();
}

void HeadlessOutput::send_held() {
  send_all(held_, held_owed_);
  held_.clear();
  held_owed_.clear();
}

void HeadlessOutput::push(Kept kept) {
  kept_bytes_ += kept.text.size();
  backlog_.push_back(std::move(kept));
}

// Keeps `text` in the backlog, after what waits there (mutex_ held); `owed` names the refusals of
// the answers among its lines, at their ends counted from `base` (the text's offset in what was
// sent). While ending, a line that would take the lines kept past their room is dropped whole and
// counted instead, and a line that goes in pieces and is given up so is dropped with the rest of
// its pieces; an answer leaves its refusal in its place.
void HeadlessOutput::keep(std::string_view text, const OwedAnswers& owed, std::size_t base) {
  const std::size_t room = last_line_ ? room_.lines + room_.reserved : room_.lines;
  const bool ending = ending_.load();
  std::size_t next = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = output_line_length(text.data() + at, text.size() - at);
    const std::string_view segment = text.substr(at, length);
    at += length;
    const bool ends = segment.back() == '\n';
    if (dropping_line_) {  // the rest of a line given up
      dropping_line_ = !ends;
      continue;
    }
    // More of the line kept last, or a line of its own.
    const bool more = !backlog_.empty() && backlog_.back().text.back() != '\n';
    if (!ending || kept_bytes_ + segment.size() <= room) {
      kept_bytes_ += segment.size();
      if (more) {
        backlog_.back().text.append(segment);
      } else {
        backlog_.push_back(Kept{std::string(segment), owed_for(owed, next, base + at), last_line_ ? Role::Last : Role::Line});
      }
      continue;
    }
    const std::string refusal = more ? backlog_.back().refusal : owed_for(owed, next, base + at);
    give_up_line(refusal);
    dropping_line_ = !ends;
  }
}

// The refusal of the line ending at `line_end`: one of `owed` (looked up in order from `next`),
// or that of the answer written in pieces now (none: an empty text).
const std::string& HeadlessOutput::owed_for(const OwedAnswers& owed, std::size_t& next, std::size_t line_end) const {
  while (next < owed.size() && owed[next].line_end < line_end) ++next;
  if (next < owed.size() && owed[next].line_end == line_end) return owed[next].refusal;
  return pieced_refusal_;
}

// Gives up the line being taken (mutex_ held): what the backlog holds of it goes with it; a line
// the output has the head of already is cut there and closed by a line feed, so the lines after
// it stand whole. An answer leaves `refusal` in its place, in the room kept for refusals.
void HeadlessOutput::give_up_line(const std::string& refusal) {
  ++dropped_.lines;
  if (last_line_) dropped_.last_line = true;
  bool head_out = false;  // whatever the output took last is this line's head
  if (!backlog_.empty() && backlog_.back().text.back() != '\n') {
    const bool first = backlog_.size() == 1;
    kept_bytes_ -= backlog_.back().text.size() - (first ? front_done_ : 0);
    backlog_.pop_back();
    if (first) front_done_ = 0;
    head_out = first && mid_line_;
  } else {
    head_out = backlog_.empty() && mid_line_;
  }
  if (head_out) push(Kept{"\n", {}, Role::Close});
  if (refusal.empty()) return;
  if (kept_bytes_ + refusal.size() > room_.lines + room_.reserved) {
    ++dropped_.unrefused;
    answer_lost_ = true;
    return;
  }
  push(Kept{refusal, {}, Role::Refusal});
}

// The end's last share of the wait (mutex_ held): of the line the output has the head of, the
// rest is given up and a line feed closes it; after it only what the exit owes goes: each answer
// as its refusal (or as it is, when it is no longer), the refusals and the exit line. Any other
// line is dropped.
void HeadlessOutput::close_for_the_end() {
  std::deque<Kept> owed;
  for (std::size_t i = 0; i < backlog_.size(); ++i) {
    Kept& kept = backlog_[i];
    const std::size_t done = i == 0 ? front_done_ : 0;
    if (kept.role != Role::Line || (!kept.refusal.empty() && kept.text.size() - done <= kept.refusal.size())) {
      kept.text.erase(0, done);
      owed.push_back(std::move(kept));
      continue;
    }
    ++dropped_.lines;
    if (i == 0 && mid_line_) owed.push_back(Kept{"\n", {}, Role::Close});
    if (!kept.refusal.empty()) owed.push_back(Kept{std::move(kept.refusal), {}, Role::Refusal});
  }
  clear_backlog();
  for (Kept& kept : owed) push(std::move(kept));
}

// What the end leaves unwritten (mutex_ held) is counted: lines, the answers among them and their
// refusals, the exit line, and a line the output ends inside.
void HeadlessOutput::count_unwritten() {
  for (const Kept& kept : backlog_) {
    switch (kept.role) {
      case Role::Line:
        ++dropped_.lines;
        if (!kept.refusal.empty()) ++dropped_.unrefused;
        break;
      case Role::Close: break;  // its line is counted already
      case Role::Refusal: ++dropped_.unrefused; break;
      case Role::Last:
        ++dropped_.lines;
        dropped_.last_line = true;
        break;
    }
  }
  if (mid_line_) dropped_.open = true;
}

// The last write (mutex_ held): what waits goes out if the output takes it before
// exit_output_wait_ has passed since the ending began, the last share of that time kept for what
// the exit owes (close_for_the_end()); the rest is dropped. Nothing is written after.
void HeadlessOutput::send_last() {
  using Clock = std::chrono::steady_clock;
  const auto since = Clock::time_point(std::chrono::nanoseconds(ending_since_.load()));
  const auto deadline = since + exit_output_wait_;
  const auto closing = deadline - exit_output_wait_ / kEndShare;
  bool closed = false;
  while (write_what_is_taken()) {
    const auto now = Clock::now();
    if (!closed && now >= closing) {
      closed = true;
      close_for_the_end();
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>((closed ? deadline : closing) - now);
    if (left.count() <= 0) break;
    (void)wait_for_room(static_cast<int>(left.count()), false);
  }
  if (!broken_) count_unwritten();
  clear_backlog();
  broken_ = true;  // the exit line is the last line
}

void HeadlessOutput::write_line(const OrderedJson& value, bool hold) {
  std::string text = output_json_text(value);
  text.push_back('\n');
  write_text(std::move(text), refusals_.of_line(value), hold);
}

// Writes one line (with its line feed) that `refusal` stands for when it is an answer.
void HeadlessOutput::write_text(std::string text, std::optional<std::string> refusal, bool hold) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  if (hold && held_.size() + text.size() <= kOutputBatchBytes) {
    held_ += text;
    if (refusal) held_owed_.push_back(OwedAnswer{held_.size(), std::move(*refusal)});
    return;
  }
  send_held();
  if (!refusal) return send_all(text);
  send_all(text, OwedAnswers{OwedAnswer{text.size(), std::move(*refusal)}});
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
  pieced_refusal_ = refusals_.of(AnswerKind::Reply, id_text);  // every piece below is of this one line
  if (pipe_capacity_ > 0 && size <= pipe_capacity_) {  // whole, as a line that fits the pipe goes
    std::string line;
    line.reserve(size);
    line += head;
    for (const std::string& piece : answer.written->pieces) line += piece;
    line += "}\n";
    send_all(line);
  } else {
    send_all(head);
    for (const std::string& piece : answer.written->pieces) {
      if (dropping_line_) break;  // given up: its refusal stands in its place
      send_all(piece);
    }
    send_all("}\n");
  }
  pieced_refusal_.clear();
}

// A file's bytes are read and encoded piece by piece straight into the output, so an answer of
// any size holds one piece in memory.
std::optional<std::string> HeadlessOutput::write_response(const Json& id, const PageResponse& response, bool hold) {
  const std::string id_text = dump_output_id(id);
  const std::string head = response_line_head(id_text, response);
  if (!response.file) {
    write_text(head + encode_(response.body) + "\"}\n", refusals_.of(AnswerKind::Response, id_text), hold);
    return std::nullopt;
  }
  std::optional<std::string> failure;
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  send_held();
  pieced_refusal_ = refusals_.of(AnswerKind::Response, id_text);  // every piece below is of this one line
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
        encode_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), filled));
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
    if (ended || failure) {
      send_all("\"}\n");
    } else if (dropping_line_) {  // given up: its refusal stands in its place, and no more is read
      send_all("\"}\n");
      break;
    }
  }
  pieced_refusal_.clear();
  return failure;
}

void HeadlessOutput::write_last(const OrderedJson& line) {
  std::string text = output_json_text(line);
  text.push_back('\n');
  std::lock_guard lock(mutex_);
  if (broken_) return;
  send_held();
  if (answer_lost_) {  // a caller must not see the end with an id of its unanswered
    ++dropped_.lines;
    dropped_.last_line = true;
  } else {
    last_line_ = true;
    send_all(text);
  }
  send_last();
}

}  // namespace palisor::shell

/*
 * Cuts the bytes of a file descriptor into lines of bounded size. next() empties buffer_ through
 * take_from_buffer(), which copies into line_, and reads again only once the buffer is used up;
 * finish_line() then hands line_ out and resets it. As line_ and overlong_ outlive a call, a line
 * may span several reads or timed-out calls.
 */
#include "sidecar/line_source.hpp"

#include "core/utf8.hpp"
#include "platform/process/fd_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palisor::sidecar {

namespace {
constexpr std::size_t kReadBuffer = 8192;
}

LineSource::LineSource(int fd, std::size_t max_bytes, std::size_t keep_bytes, bool end_at_overlong)
    : fd_(fd),
      max_bytes_(max_bytes),
      keep_bytes_(keep_bytes < max_bytes ? keep_bytes : max_bytes),
      end_at_overlong_(end_at_overlong) {
  // Non-blocking, so that read() answers EAGAIN when nothing is there and next() can wait with its
  // limit instead.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LineSource::~LineSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineSource::take_from_buffer() {
  const char* start = buffer_.data() + buffer_pos_;
  const std::size_t available = buffer_.size() - buffer_pos_;
  const void* found = std::memchr(start, '\n', available);
  const std::size_t count = found ? static_cast<const char*>(found) - start : available;
  if (!overlong_) {
    // With max 10, keep 4 and 3 bytes held, 9 more make 12, so one byte is appended and the rest
    // of the line is skipped. Since keep_bytes_ never exceeds max_bytes_, the append stays within
    // the available bytes.
    if (line_.size() + count > max_bytes_) {
      overlong_ = true;
      if (line_.size() < keep_bytes_) line_.append(start, keep_bytes_ - line_.size());
      else line_.resize(keep_bytes_);
    } else {
      line_.append(start, count);
    }
  }
  buffer_pos_ += found ? count + 1 : count;
  if (buffer_pos_ == buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
  }
  return found != nullptr;
}

SourceLine LineSource::finish_line() {
  SourceLine line{std::move(line_), overlong_};
  line_.clear();
  overlong_ = false;
  // An overlong line was cut, so a '\r' at its end need not belong to the line ending.
  if (!line.overlong && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

WaitOutcome<SourceLine> LineSource::next(clock::Clock& clock, std::optional<clock::Duration> limit) {
  const bool limited = limit.has_value();
  const clock::SteadyTime deadline = clock.now_steady() + limit.value_or(clock::Duration::zero());
  for (;;) {
    if (buffer_pos_ < buffer_.size() && take_from_buffer()) return WaitOutcome<SourceLine>::of(finish_line());
    if (end_at_overlong_ && overlong_ && !at_end_) {
      at_end_ = true;
      buffer_.clear();
      buffer_pos_ = 0;
      return WaitOutcome<SourceLine>::of(finish_line());
    }
    if (at_end_) {
      // An unterminated last line is still delivered, and the next call answers closed. The
      // overlong_ test matters when keep_bytes_ is 0 and line_ stays empty.
      if (!line_.empty() || overlong_) return WaitOutcome<SourceLine>::of(finish_line());
      return WaitOutcome<SourceLine>::closed();
    }
    char chunk[kReadBuffer];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      at_end_ = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      at_end_ = true;
      line_.clear();
      overlong_ = false;
      return WaitOutcome<SourceLine>::closed();
    }
    std::optional<clock::Duration> remaining;
    if (limited) remaining = deadline - clock.now_steady();
    if (process::wait_readable(fd_, clock, remaining) == process::FdReady::TimedOut) {
      return WaitOutcome<SourceLine>::timed_out();
    }
  }
}

WaitOutcome<SourceLine> recv_sidecar_line(LineSource& source, clock::Clock& clock,
                                          std::optional<clock::Duration> limit) {
  auto outcome = source.next(clock, limit);
  // Overlong text is exempt because the cut may split a multi-byte character.
  if (outcome.kind == WaitKind::Item && !outcome.item->overlong && !utf8::is_valid(outcome.item->text)) {
    return WaitOutcome<SourceLine>::closed();
  }
  return outcome;
}

}  // namespace palisor::sidecar

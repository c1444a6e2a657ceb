#include "child_io/line_source.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace palisor::child_io {

LineSource::LineSource(int fd, std::size_t max_bytes, std::size_t keep_bytes, bool end_at_overlong,
                       process::EndSignal end)
    : pipe_(fd, std::move(end)),
      max_bytes_(max_bytes),
      keep_bytes_(keep_bytes < max_bytes ? keep_bytes : max_bytes),
      end_at_overlong_(end_at_overlong) {}

namespace {

// The length past which a line's buffer is made as large as the bound at once.
constexpr std::size_t kDoublingBytes = 1024 * 1024;

}  // namespace

void LineSource::append_to_line(const char* bytes, std::size_t count) {
  const std::size_t needed = line_.size() + count;
  if (needed > line_.capacity()) {
    // Grown by doubling while small, then to the bound in one step, never past it. A block of
    // the stdout bound is above the largest size that glibc serves from an arena, so it is a
    // mapping of its own, resident only as far as written, and its free unmaps it. Doubled
    // buffers of up to 32 MiB come from the reading thread's arena once glibc has raised its
    // threshold for mappings, and an arena keeps what is freed at its top, which malloc_trim
    // does not give back either (it trims only the main arena's top): with a reader per child
    // start, each in an arena of its own, that stayed resident arena by arena.
    line_.reserve(needed > kDoublingBytes ? max_bytes_ : std::min(std::max(needed, 2 * line_.capacity()), max_bytes_));
  }
  line_.append(bytes, count);
}

bool LineSource::take_from_buffer() {
  const char* start = buffer_.data() + buffer_pos_;
  const std::size_t available = buffer_.size() - buffer_pos_;
  const void* found = std::memchr(start, '\n', available);
  const std::size_t count = found ? static_cast<const char*>(found) - start : available;
  if (!overlong_) {
    if (line_.size() + count > max_bytes_) {
      overlong_ = true;
      // The bound is passed: only the first keep_bytes stay, in a string of their own, and the
      // memory of the line so far is given back now (to the system: see append_to_line).
      std::string kept;
      kept.reserve(keep_bytes_);
      kept.append(line_, 0, std::min(line_.size(), keep_bytes_));
      if (kept.size() < keep_bytes_) kept.append(start, std::min(count, keep_bytes_ - kept.size()));
      line_.swap(kept);
    } else {
      append_to_line(start, count);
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
  line_ = std::string();
  overlong_ = false;
  if (!line.overlong && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  // A line that grew to the bound's room at once hands on only its length: queued behind a slow
  // consumer, each line costs what it is, not the bound (the bound's block, a mapping of its
  // own, goes back to the system here).
  if (line.text.capacity() > kDoublingBytes && line.text.capacity() > 2 * line.text.size()) line.text.shrink_to_fit();
  return line;
}

WaitOutcome<SourceLine> LineSource::next(clock::Clock& clock, std::optional<clock::Duration> limit) {
  const clock::SteadyTime deadline = clock.now_steady() + limit.value_or(clock::Duration::zero());
  for (;;) {
    if (buffer_pos_ < buffer_.size() && take_from_buffer()) return WaitOutcome<SourceLine>::of(finish_line());
    if (end_at_overlong_ && overlong_ && !at_end_) {
      at_end_ = true;
      buffer_ = std::string();
      buffer_pos_ = 0;
      return WaitOutcome<SourceLine>::of(finish_line());
    }
    if (at_end_) {
      if (!line_.empty() || overlong_) return WaitOutcome<SourceLine>::of(finish_line());
      return WaitOutcome<SourceLine>::closed();
    }
    char chunk[kPipeReadBytes];
    std::optional<clock::Duration> remaining;
    if (limit) remaining = deadline - clock.now_steady();
    const WaitOutcome<std::size_t> got = pipe_.read_some(chunk, sizeof chunk, clock, remaining);
    if (got.kind == WaitKind::TimedOut) return WaitOutcome<SourceLine>::timed_out();
    if (got.kind == WaitKind::Closed) {
      at_end_ = true;
      continue;
    }
    buffer_.append(chunk, *got.item);
  }
}

WaitOutcome<SourceLine> recv_child_line(LineSource& source, clock::Clock& clock,
                                        std::optional<clock::Duration> limit) {
  auto outcome = source.next(clock, limit);
  if (outcome.kind == WaitKind::Item && !outcome.item->overlong && !utf8::is_valid(outcome.item->text)) {
    return WaitOutcome<SourceLine>::closed();
  }
  return outcome;
}

}  // namespace palisor::child_io

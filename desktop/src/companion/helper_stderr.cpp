#include "companion/helper_stderr.hpp"

#include "companion/bridge_driver.hpp"
#include "companion/driver_supervisor.hpp"
#include "core/utf8.hpp"
#include "sidecar/line_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palisor::companion {
namespace {

constexpr std::size_t kReadBuffer = 8192;

void write_left_out(std::uint64_t count) {
  logging::warn(kHelperLogTarget, "[palisor-ble-helper] {}", child_lines_left_out(count));
}

void write_line(ChildLogRate& rate, clock::Clock& clock, const StreamedLine::Finished& line) {
  write_helper_record(rate, clock.now_steady(), logging::Level::Info, quoted_for_log(line.kept, line.left_out));
}

}  // namespace

void StreamedLine::take_character(std::string_view character) {
  const bool space = sidecar::is_white_space_char(character);
  if (leading_ && space) return;
  leading_ = false;
  if (left_out_ == 0 && kept_.size() + character.size() <= keep_) {
    kept_ += character;
  } else {
    left_out_ += character.size();
  }
  trailing_space_ = space ? trailing_space_ + character.size() : 0;
}

void StreamedLine::take(std::string_view bytes) {
  if (!valid_) return;
  // A character split by the last read is completed from this one first.
  while (!partial_.empty() && !bytes.empty()) {
    partial_ += bytes.front();
    bytes.remove_prefix(1);
    const utf8::Sequence sequence = utf8::first_sequence(partial_);
    if (sequence.well_formed && sequence.length == partial_.size()) {
      take_character(partial_);
      partial_.clear();
    } else if (sequence.length < partial_.size()) {
      valid_ = false;
      return;
    }
  }
  while (!bytes.empty()) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
      take_character(bytes.substr(0, 1));
      bytes.remove_prefix(1);
      continue;
    }
    const utf8::Sequence sequence = utf8::first_sequence(bytes);
    if (!sequence.well_formed) {
      // Only the start of a character that the next piece may complete is kept back.
      if (sequence.length == bytes.size() && bytes.size() < 4) {
        partial_.assign(bytes);
        return;
      }
      valid_ = false;
      return;
    }
    take_character(bytes.substr(0, sequence.length));
    bytes.remove_prefix(sequence.length);
  }
}

StreamedLine::Finished StreamedLine::finish() {
  Finished line;
  line.valid = valid_ && partial_.empty();
  std::uint64_t trailing = trailing_space_;
  const std::uint64_t from_counted = std::min(trailing, left_out_);
  left_out_ -= from_counted;
  trailing -= from_counted;
  kept_.resize(kept_.size() - static_cast<std::size_t>(trailing));
  line.kept = std::move(kept_);
  line.left_out = left_out_;
  kept_.clear();
  partial_.clear();
  left_out_ = 0;
  trailing_space_ = 0;
  leading_ = true;
  valid_ = true;
  return line;
}

void report_helper_lines_left_out(ChildLogRate& rate) {
  if (auto left_out = rate.take_left_out()) write_left_out(*left_out);
}

void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text) {
  const ChildLogRate::Admission admission = rate.admit(now, text.size());
  if (admission.left_out) write_left_out(*admission.left_out);
  if (admission.write) logging::log(level, kHelperLogTarget, "[palisor-ble-helper] {}", text);
}

void run_helper_stderr_logger(int fd, clock::Clock& clock, std::shared_ptr<ChildLogRate> rate) {
  StreamedLine line(kLoggedTextBytes);
  char buffer[kReadBuffer];
  bool any = false;  // bytes of the current line read
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        line.take(piece);
        any = any || !piece.empty();
        break;
      }
      line.take(piece.substr(0, end));
      piece.remove_prefix(end + 1);
      any = false;
      StreamedLine::Finished finished = line.finish();
      if (!finished.valid) {
        ::close(fd);
        report_helper_lines_left_out(*rate);
        return;
      }
      write_line(*rate, clock, finished);
    }
  }
  // A last line without its line feed still counts.
  if (any) {
    StreamedLine::Finished finished = line.finish();
    if (finished.valid) write_line(*rate, clock, finished);
  }
  ::close(fd);
  report_helper_lines_left_out(*rate);
}

}  // namespace palisor::companion

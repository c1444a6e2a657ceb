#include "companion/helper_stderr.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/driver_supervisor.hpp"
#include "child_io/pipe_reader.hpp"
#include "core/utf8.hpp"
#include "sidecar/line_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace palisor::companion {
namespace {

constexpr std::size_t kReadBuffer = 8192;

void write_line(ChildLogRate& rate, clock::Clock& clock, const StreamedLine::Finished& line) {
  write_helper_record(rate, clock.now_steady(), logging::Level::Info, quoted_for_log(line.kept, line.left_out));
}

}  // namespace

void StreamedLine::take_character(std::string_view character, bool well_formed) {
  const bool space = well_formed && sidecar::is_white_space_char(character);
  if (!well_formed) valid_ = false;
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
  // A character split by the last read is completed from this one first.
  while (!partial_.empty() && !bytes.empty()) {
    partial_ += bytes.front();
    bytes.remove_prefix(1);
    const utf8::Sequence sequence = utf8::first_sequence(partial_);
    if (sequence.well_formed && sequence.length == partial_.size()) {
      take_character(partial_);
      partial_.clear();
    } else if (sequence.length < partial_.size()) {
      // The held bytes start no character: they are one bad sequence, and what follows them is
      // read again.
      const std::string held = std::exchange(partial_, std::string());
      take_character(std::string_view(held).substr(0, sequence.length), false);
      take_run(std::string_view(held).substr(sequence.length));
    }
  }
  take_run(bytes);
}

void StreamedLine::take_run(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
      take_character(bytes.substr(0, 1));
      bytes.remove_prefix(1);
      continue;
    }
    const utf8::Sequence sequence = utf8::first_sequence(bytes);
    // Only the start of a character that the next piece may complete is kept back.
    if (!sequence.well_formed && sequence.length == bytes.size() && bytes.size() < 4) {
      partial_.assign(bytes);
      return;
    }
    take_character(bytes.substr(0, sequence.length), sequence.well_formed);
    bytes.remove_prefix(sequence.length);
  }
}

StreamedLine::Finished StreamedLine::finish() {
  // A character that the line feed cut off is a bad sequence of its own.
  if (!partial_.empty()) take_character(std::exchange(partial_, std::string()), false);
  Finished line;
  line.valid = valid_;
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

void write_helper_left_out(std::string_view text) {
  if (!logging::enabled(logging::Level::Warn, kHelperLogTarget)) return;
  logging::write_admitted(logging::Level::Warn, kHelperLogTarget, fmt::format("[palisor-ble-helper] {}", text));
}

void report_helper_lines_left_out(ChildLogRate& rate) { report_child_left_out(rate, write_helper_left_out); }

void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text) {
  if (!logging::enabled(level, kHelperLogTarget)) return;
  write_child_record(rate, now, ChildRecord::Chatter, level, kHelperLogTarget,
                     fmt::format("[palisor-ble-helper] {}", text), write_helper_left_out);
}

HelperRecordScope::HelperRecordScope(const AppHandle& app, ScopeBudget budget) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge || !bridge->helper_log_rate) return;
  rate_ = bridge->helper_log_rate;
  scope_.emplace(*rate_, app.runtime().clock(), budget, write_helper_left_out);
}

void run_helper_stderr_logger(int fd, clock::Clock& clock, std::shared_ptr<ChildLogRate> rate, process::EndSignal end) {
  StreamedLine line(kLoggedTextBytes);
  char buffer[kReadBuffer];
  bool any = false;  // bytes of the current line read
  // Ends at the end of the stream, a read failure, or once the helper has ended and what its pipe
  // held is read (something the helper left running may still hold the pipe).
  child_io::PipeReader pipe(fd, std::move(end));
  for (;;) {
    const WaitOutcome<std::size_t> got = pipe.read_some(buffer, sizeof buffer, clock::system_clock(), std::nullopt);
    if (got.kind != WaitKind::Item) break;
    std::string_view piece(buffer, *got.item);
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
      write_line(*rate, clock, line.finish());
    }
  }
  // A last line without its line feed still counts.
  if (any) write_line(*rate, clock, line.finish());
  report_helper_lines_left_out(*rate);
}

}  // namespace palisor::companion

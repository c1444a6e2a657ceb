#include "child_io/stderr_reader.hpp"

#include "child_io/child_thread.hpp"
#include "child_io/diagnostic_sink.hpp"
#include "child_io/line_text.hpp"
#include "child_io/pipe_reader.hpp"
#include "platform/text/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace palisor::child_io {
void StreamedLine::take_character(std::string_view character, bool well_formed) {
  bool dropped_at_end = false;  // left out should the line end here
  if (form_ == StderrForm::Trimmed) {
    dropped_at_end = well_formed && is_white_space_char(character);
    if (leading_ && dropped_at_end) return;
    leading_ = false;
  } else {
    dropped_at_end = character == "\r";
  }
  if (left_out_ == 0 && kept_.size() + character.size() <= keep_) {
    kept_ += character;
  } else {
    left_out_ += character.size();
  }
  if (!dropped_at_end) trailing_ = 0;
  else if (form_ == StderrForm::Trimmed) trailing_ += character.size();
  else trailing_ = character.size();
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

StderrLine StreamedLine::finish() {
  // A character that the line feed cut off is a bad sequence of its own.
  if (!partial_.empty()) take_character(std::exchange(partial_, std::string()), false);
  StderrLine line;
  std::uint64_t trailing = trailing_;
  const std::uint64_t from_counted = std::min(trailing, left_out_);
  left_out_ -= from_counted;
  trailing -= from_counted;
  kept_.resize(kept_.size() - static_cast<std::size_t>(trailing));
  line.text = std::move(kept_);
  line.left_out = left_out_;
  kept_.clear();
  partial_.clear();
  left_out_ = 0;
  trailing_ = 0;
  leading_ = true;
  return line;
}

void run_stderr_reader(int fd, const StderrSink& sink, process::EndSignal end) {
  StreamedLine line(kStderrLineBound, sink.form);
  char buffer[kPipeReadBytes];
  bool any = false;  // bytes of the current line read
  PipeReader pipe(fd, std::move(end));
  for (;;) {
    const WaitOutcome<std::size_t> got = pipe.read_some(buffer, sizeof buffer, clock::system_clock(), std::nullopt);
    if (got.kind != WaitKind::Item) break;
    std::string_view piece(buffer, *got.item);
    for (;;) {
      const std::size_t at = piece.find('\n');
      if (at == std::string_view::npos) {
        line.take(piece);
        any = any || !piece.empty();
        break;
      }
      line.take(piece.substr(0, at));
      piece.remove_prefix(at + 1);
      any = false;
      sink.line(line.finish());
    }
  }
  // A last line without its line feed still counts.
  if (any) sink.line(line.finish());
  if (sink.ended) sink.ended();
}

bool start_stderr_reader(std::string_view thread, int fd, StderrSink sink, process::EndSignal end) {
  if (fd < 0) return true;
  auto shared = std::make_shared<process::EndSignal>(std::move(end));
  if (start_child_thread(thread, [fd, sink = std::move(sink), shared] { run_stderr_reader(fd, sink, std::move(*shared)); })) {
    return true;
  }
  ::close(fd);
  return false;
}

}  // namespace palisor::child_io

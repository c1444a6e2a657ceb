// The reader of a long-lived child's standard error, one for the three children: it reads the
// pipe in pieces of 8192 bytes and cuts each line as it streams (its first kStderrLineBound bytes
// held, whole characters, the rest only counted), so a line of any length costs a few KiB and
// nothing it held is left to give back. Each child gives its own sink: the form of its lines and
// what becomes of them (the helper's log records under its rate, the inference program's
// diagnostics and tail, the voice program's records by level). Runs on a thread of its own
// (child_thread) and ends with the child, as every reader of child_io does.
#pragma once

#include "platform/process/long_lived_child.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace palisor::child_io {

// How a line is taken: trimmed (leading and trailing Unicode white space left out, as
// trim_white_space leaves it out), or as the child wrote it (only a "\r" before its line feed
// left out).
enum class StderrForm { Trimmed, AsWritten };

// One line, without its line feed, as the reader hands it over.
struct StderrLine {
  std::string text;            // the line's first bytes: whole characters, ill-formed sequences as they came
  std::uint64_t left_out = 0;  // the bytes of the line after `text`, counted, not held
};

// One line as it arrives in pieces, cut at `keep` bytes. A sequence that is no UTF-8 character
// (its maximal subpart) is held as it came and counts as one character that is not white space.
// One thread.
class StreamedLine {
 public:
  StreamedLine(std::size_t keep, StderrForm form) : keep_(keep), form_(form) {}

  // The next bytes of the line, without its line feed.
  void take(std::string_view bytes);
  // The line so far, ended; the next take() starts a new line.
  StderrLine finish();

 private:
  void take_run(std::string_view bytes);
  void take_character(std::string_view character, bool well_formed = true);

  std::size_t keep_;
  StderrForm form_;
  std::string partial_;  // the start of a character split between two pieces
  std::string kept_;
  std::uint64_t left_out_ = 0;
  std::uint64_t trailing_ = 0;  // bytes at the end of the line so far that finish() leaves out
  bool leading_ = true;         // nothing but white space so far
};

struct StderrSink {
  StderrForm form = StderrForm::Trimmed;
  std::function<void(const StderrLine& line)> line;  // each line, in order
  std::function<void()> ended = nullptr;             // once, after the last line; may be empty
};

// Reads the child's standard error (owning `fd`; -1 reads nothing) into `sink` until the stream
// ends or fails, or the child has ended (`end`) and what its pipe held is read; a last line
// without its line feed still counts. A line that is not UTF-8 is handed over as it came and the
// lines after it are read as before, so the child keeps its standard error.
void run_stderr_reader(int fd, const StderrSink& sink, process::EndSignal end = {});

// Starts run_stderr_reader on a thread of its own named `thread` and returns at once; nothing
// for fd -1. False when no thread could be made, and then `fd` is closed.
bool start_stderr_reader(std::string_view thread, int fd, StderrSink sink, process::EndSignal end);

}  // namespace palisor::child_io

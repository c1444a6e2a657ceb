// The stdin writer of one long-lived child: takes the lines of its line queue in order and writes
// each whole to the child's standard input, on a thread of its own. It ends when every sender of
// the queue is gone (closing the child's input), when a write fails, or when the child ends while
// a write waits for room in the pipe; a failure writes "{tag}stdin write error: {}" and the
// record of the lines lost with the child (child_io/lost_lines) to the diagnostic sink, then runs
// the failure hook. Its WriterProgress tells the supervisor whether the pipe still takes or drains
// bytes and how much of the input the child has read: while bytes wait in the pipe the writer
// looks at its fill every 50 ms, and when the queue ends it waits until the child has read what
// the pipe holds (or has ended) before it closes the input.
#pragma once

#include "child_io/diagnostic_sink.hpp"
#include "child_io/writer_progress.hpp"
#include "core/channel.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process/long_lived_child.hpp"

#include <functional>
#include <memory>
#include <string>

namespace palisor::child_io {

struct StdinWriterSetup {
  std::string child_name;  // the program, as its records name it: "palisor-infer"
  std::string tag;         // what begins each record of the writer: "[sidecar] ", or nothing
  DiagnosticSink diagnostic;
  std::function<void()> on_failure;
  process::EndSignal end = {};                // the child's end: a write waiting for room gives up
  std::shared_ptr<WriterProgress> progress = nullptr;  // may be null
  clock::Clock* clock = nullptr;              // the stamps of `progress`; null: the system clock
  // The looks at the pipe while the input waits, at the queue's end, for the child to read what
  // the pipe holds; null: the system clock, as the pipe is real (a test holds them on its own).
  clock::Clock* drain_clock = nullptr;
};

// Runs the writer on this thread until it ends; owns and closes `fd`.
void run_stdin_writer(int fd, Channel<std::string>::Receiver lines, StdinWriterSetup setup);

// Starts run_stdin_writer on a thread of its own (child_io/child_thread) and returns at once;
// false when no thread could be made, and then the child's input is closed.
bool start_stdin_writer(int fd, Channel<std::string>::Receiver lines, StdinWriterSetup setup);

}  // namespace palisor::child_io

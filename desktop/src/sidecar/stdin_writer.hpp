// The stdin writer of one child program: takes the lines of its line queue in order and writes
// each whole to the child's standard input. It ends when every sender of the queue is gone
// (closing the child's input) or when a write fails ("[sidecar] stdin write error: {}", then the
// failure hook). One per child start; runs as a blocking task.
#pragma once

#include "core/runtime.hpp"
#include "core/channel.hpp"
#include "sidecar/stderr_capture.hpp"

#include <functional>
#include <string>

namespace palisor::sidecar {

// Runs the writer on this thread until it ends; owns and closes `fd`.
void run_stdin_writer(int fd, Channel<std::string>::Receiver lines, const std::function<void()>& on_failure,
                      const DiagnosticSink& diagnostic);

// Starts run_stdin_writer as a blocking task of `runtime` and returns at once; a runtime that is
// shutting down gets no writer, and the child's input is closed.
void spawn_stdin_writer(Runtime& runtime, int fd, Channel<std::string>::Receiver lines,
                        std::function<void()> on_failure, DiagnosticSink diagnostic);

}  // namespace palisor::sidecar

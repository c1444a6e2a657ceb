// The termination signals of a session's end, `kill` and Ctrl+C: SIGTERM, SIGINT and SIGHUP. While
// a watch lives, each of them is handed to its callback on a thread of the watch, so the program
// can end as at any allowed exit; a logout's SIGTERM and SIGHUP together, in either order, are two
// different signals and both reach the callback (one exit). A repeat of a signal already received
// ends the process at once by that signal itself (its default disposition, then raised again), so
// the parent sees the process killed by it. forget() takes back what was received, for a signal
// whose exit was refused: it is not spent, and the next one counts as a first again. One watch at a
// time; start and end it on one thread. Children get the default dispositions back as they exec.
#pragma once

#include <functional>
#include <memory>

namespace palisor::process {

class TerminationSignalWatch {
 public:
  // Installs the handlers and starts the watch thread; `on_signal` gets the signal's number and
  // must not block for long. Answers nothing when the handlers cannot be installed.
  static std::unique_ptr<TerminationSignalWatch> start(std::function<void(int)> on_signal);
  // Stops the thread and restores the default dispositions (a signal then ends the process).
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

  // Forgets the signals received so far: a repeat of one of them is handed on again instead of
  // ending the process. Any thread.
  void forget();

  struct Impl;
  explicit TerminationSignalWatch(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The signal's name as the log writes it: "SIGTERM", "SIGINT", "SIGHUP", else "a termination signal".
const char* termination_signal_name(int number);

}  // namespace palisor::process

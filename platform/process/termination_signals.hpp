// The termination signals of a session's end, `kill` and Ctrl+C: SIGTERM, SIGINT and SIGHUP. While
// a watch lives, the first of them is handed to its callback on a thread of the watch (so the
// program can end as at any allowed exit), and a second one ends the process at once with exit
// code 128 + its number. One watch at a time; start and end it on one thread. Children get the
// default dispositions back as they exec.
#pragma once

#include <functional>
#include <memory>

namespace palisor::process {

class TerminationSignalWatch {
 public:
  // Installs the handlers and starts the watch thread; `on_first` gets the signal's number and
  // must not block for long. Answers nothing when the handlers cannot be installed.
  static std::unique_ptr<TerminationSignalWatch> start(std::function<void(int)> on_first);
  // Stops the thread and restores the default dispositions (a signal then ends the process).
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

  struct Impl;
  explicit TerminationSignalWatch(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The signal's name as the log writes it: "SIGTERM", "SIGINT", "SIGHUP", else "a termination signal".
const char* termination_signal_name(int number);

}  // namespace palisor::process

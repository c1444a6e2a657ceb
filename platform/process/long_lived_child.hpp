// A long-lived child program talked to over its standard streams (the inference and voice
// programs): started by absolute path with no arguments, the inherited environment plus at most
// one variable, three new pipes for standard input, output and error (or the program's own
// standard error) and nothing else inherited; in a process group of its own, killed when the
// program ends (PR_SET_PDEATHSIG from the spawner thread, and end_all_children()). Waits go
// through a pidfd; a kill, and the reap of a child that ended by itself, end the whole group while
// the leader is not yet reaped (its id, and so its group's, cannot be reused before), so what the
// child left running behind it goes with it.
// A LongLivedChild may be used from any thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::process {

struct LongLivedRequest {
  std::filesystem::path program;  // absolute
  std::optional<std::pair<std::string, std::string>> env;  // set on top of the inherited ones
  bool pipe_stderr = true;        // false: the child writes to this program's standard error
  bool kill_on_drop = false;      // destroying the last handle kills a child still running
};

// How a child ended, as the exit code the supervisors explain: its exit status, except 127
// (the program or a library it needs could not be loaded) as 0xC0000135; a signal as the code of
// the same fault (SIGSEGV and SIGBUS 0xC0000005, SIGILL 0xC000001D, SIGABRT 0xC0000409), any
// other signal as 128 + its number.
std::int32_t exit_code_of_wait_status(int wait_status);

// A descriptor of its own (a pidfd) that becomes readable once the child has ended, for a reader
// or writer of the child's pipes to wait on beside the pipe; closed with the holder. Move only.
class EndSignal {
 public:
  EndSignal() = default;
  explicit EndSignal(int fd) : fd_(fd) {}
  EndSignal(EndSignal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  EndSignal& operator=(EndSignal&& other) noexcept;
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;
  ~EndSignal();
  int fd() const { return fd_; }  // -1: none (never fires)

 private:
  int fd_ = -1;
};

class LongLivedChild {
 public:
  ~LongLivedChild();
  LongLivedChild(const LongLivedChild&) = delete;
  LongLivedChild& operator=(const LongLivedChild&) = delete;

  long pid() const { return pid_; }
  // The parent's ends of the pipes, each handed out once (-1 afterwards or when not piped); the
  // taker closes it. All are close-on-exec.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // The exit code once the child has ended (reaping it), else nothing. Never blocks.
  std::optional<std::int32_t> try_wait();
  // Waits until the child has ended or `limit` of the clock's time has passed (no limit: until it
  // ends); answers its exit code, or nothing on the time limit.
  std::optional<std::int32_t> wait(clock::Clock& clock, std::optional<clock::Duration> limit);
  // Sends SIGKILL through the pidfd, and to the child's whole process group; false when the child
  // was already reaped or the call failed.
  bool kill();
  // A new end signal of this child (an invalid one if the system refused the descriptor).
  EndSignal end_signal() const;

  struct Inner;
  explicit LongLivedChild(std::shared_ptr<Inner> inner, long pid, int in, int out, int err);

 private:
  std::shared_ptr<Inner> inner_;
  long pid_;
  int stdin_;
  int stdout_;
  int stderr_;
};

struct SpawnError {
  int error_number = 0;
  std::string message;  // the system's text, for example "No such file or directory"
};

// Starts the child. A program that cannot be started is an error and leaves nothing running;
// after end_all_children() every start fails (ECANCELED).
std::expected<std::unique_ptr<LongLivedChild>, SpawnError> spawn_long_lived(const LongLivedRequest& request);

// Kills every long-lived child not yet reaped and refuses later starts (end_all_children calls it).
void end_long_lived_children();

}  // namespace palisor::process

// Running an outside program as a child: argv only (no shell, no PATH search), standard input and
// output on /dev/null unless the request pipes bytes in or collects what it writes (up to a
// bound), standard error drained while it runs (its last bytes kept), in a process group of its
// own that is killed whole when the time limit passes. Limits the kernel enforces (address space,
// processor time) and its place in the kernel's choice under memory pressure are set in the child
// before its program starts; a bound of its resident memory
// is kept by sampling its resident set while it runs, and a few descriptors may be
// passed to it as descriptors 3, 4, …. The child dies with the thread
// that forked it (PR_SET_PDEATHSIG), one spawner thread that lives as long as the program, so none
// outlives the program. Every descriptor of ours is close-on-exec, and the child closes every
// descriptor above 2 before it starts the program.
// run_child blocks its calling thread until the child has ended; call it from a blocking pool. A
// child may also be started ahead of its work (start_child), say when it is ready for it, and be
// given it later (wait_child).
// Every running child is known to end_all_children(), which the program calls as it exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace palisor::process {

// Resource limits set in the child (setrlimit) before its program starts; none: the program's own.
struct ChildLimits {
  std::optional<std::uint64_t> address_space_bytes = std::nullopt;  // RLIMIT_AS: an allocation beyond it fails
  // RLIMIT_CPU: SIGXCPU after this many seconds of processor time, SIGKILL one second later.
  std::optional<std::uint32_t> cpu_seconds = std::nullopt;
  // The child's resident set, read every `resident_sampling` while it runs: one that passes this
  // many bytes is killed with its group (resident_exceeded).
  std::optional<std::uint64_t> resident_bytes = std::nullopt;
  std::chrono::milliseconds resident_sampling{4};
  // The kernel's adjustment of its choice under memory pressure (/proc/<pid>/oom_score_adj, -1000
  // to 1000), written in the child alone; 1000 makes it the first process the kernel ends. An
  // unprivileged child may raise it only.
  std::optional<int> oom_score_adj = std::nullopt;
};

struct ChildRequest {
  std::filesystem::path program;   // absolute path of the program to run
  std::vector<std::string> args;   // argv[1..]; argv[0] is the program's path
  std::chrono::milliseconds time_limit{300'000};
  std::size_t stderr_keep = 64 * 1024;  // how many of the last bytes of standard error to keep
  // Written to the child's standard input, which then reaches its end; none: /dev/null. The
  // bytes must stay valid until run_child returns.
  std::optional<std::string_view> input = std::nullopt;
  // Standard output collected up to this many bytes; a child that writes more is killed
  // (output_overflow). None: /dev/null.
  std::optional<std::size_t> output_limit = std::nullopt;
  // Open descriptors of this process that the child gets as 3, 4, … in this order.
  std::vector<int> passed_fds = {};
  ChildLimits limits = {};
  // A child started ahead of its work (start_child): it also gets the writing end of a pipe as
  // the descriptor after the passed ones, where it says it is ready for its input by writing a
  // byte (StartedChild::wait_ready); wait_child may then bound how soon it begins to read that
  // input.
  bool started_ahead = false;
};

struct ChildOutcome {
  // Untaken: a child started ahead had read none of its input when wait_child's take limit passed
  // and was ended; the input may go to another child.
  enum class Ending { Exited, Signalled, TimedOut, Untaken };
  Ending ending = Ending::Exited;
  int exit_status = 0;      // with Exited
  int signal = 0;           // with Signalled
  // At most the last stderr_keep bytes the child wrote on standard error; a partial UTF-8
  // sequence at the cut is dropped, so the tail of UTF-8 text is UTF-8.
  std::string stderr_tail;
  std::vector<std::uint8_t> output;  // what it wrote on standard output, when collected
  bool output_overflow = false;      // it wrote more than output_limit and was killed
  bool resident_exceeded = false;    // its resident set passed limits.resident_bytes and it was killed
  // Its largest resident set: wait4's ru_maxrss, or the largest sample where that is smaller.
  std::uint64_t peak_resident_bytes = 0;
  std::chrono::microseconds cpu_time{0};  // user and system time it used
};

// Why a child could not be run or waited for: the system's error.
struct ChildError {
  enum class Stage { Start, Wait };
  Stage stage = Stage::Start;
  std::error_code code;
  std::string message;  // the system's text, for example "No such file or directory"
};

// A child that start_child started and that has not been waited for: its program runs, its
// standard input not yet written (a program may get ready before it reads it). Dropping it unwaited
// kills its whole group and reaps it. Move only; one thread at a time.
class StartedChild {
 public:
  StartedChild(StartedChild&&) noexcept;
  StartedChild& operator=(StartedChild&&) noexcept;
  ~StartedChild();
  // Whether it has ended already, before it was waited for. Never blocks.
  bool has_ended() const;
  // Whether it stands stopped (by a signal or a tracer) and reads nothing until it is continued.
  // Never blocks.
  bool is_stopped() const;
  // Whether it has said it is ready (a child started ahead), waiting up to `limit` for it; false
  // once it has ended or closed its pipe without a word, or when the limit passes. A byte it wrote
  // before it ended still counts.
  bool wait_ready(std::chrono::milliseconds limit);
  long pid() const;

  struct State;
  explicit StartedChild(std::unique_ptr<State> state);

 private:
  friend std::expected<ChildOutcome, ChildError> wait_child(StartedChild child,
                                                            std::span<const std::string_view> input,
                                                            std::chrono::milliseconds time_limit,
                                                            std::optional<std::chrono::milliseconds> take_limit);
  std::unique_ptr<State> state_;
};

// Starts the program as run_child does and returns once it runs, without waiting: standard input is
// a pipe when the request has an `input` (its bytes are wait_child's), the request's time limit is
// not read. A program that cannot be started is a Start error and leaves nothing running.
std::expected<StartedChild, ChildError> start_child(const ChildRequest& request);

// Writes the pieces of `input` in order to the child's standard input (when it has a pipe) and
// waits as run_child does, the time limit counted from this call; the resident bound is the one
// the child was started with. A child started ahead that has read none of a non-empty input when
// `take_limit` (from this call) passes is ended: Untaken. The bytes must stay valid until it
// returns.
std::expected<ChildOutcome, ChildError> wait_child(StartedChild child, std::span<const std::string_view> input,
                                                   std::chrono::milliseconds time_limit,
                                                   std::optional<std::chrono::milliseconds> take_limit = std::nullopt);

// Starts the program and waits until it has ended or the time limit has passed (then its whole
// process group is killed and reaped). A program that cannot be started (missing, not executable,
// a relative path) is a Start error; nothing of it keeps running.
// Once end_all_children() has run, no child is started: a Start error (ECANCELED).
std::expected<ChildOutcome, ChildError> run_child(const ChildRequest& request);

// Kills the whole process group of every child that run_child started and that has not been
// reaped, and every long-lived child (platform/process/long_lived_child.hpp), and refuses every
// later start; each run_child waiting on one then sees it signalled.
// For the program's exit; any thread.
void end_all_children();

}  // namespace palisor::process

// Running an outside program as a child: argv only (no shell, no PATH search), standard input and
// output on /dev/null, standard error drained while it runs (its last bytes kept), in a process
// group of its own that is killed whole when the time limit passes. The child dies with the thread
// that forked it (PR_SET_PDEATHSIG), one spawner thread that lives as long as the program, so none
// outlives the program. Every descriptor of ours is close-on-exec, and the child closes every
// descriptor above 2 before it starts the program.
// run_child blocks its calling thread until the child has ended; call it from a blocking pool.
// Every running child is known to end_all_children(), which the program calls as it exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace palisor::process {

struct ChildRequest {
  std::filesystem::path program;   // absolute path of the program to run
  std::vector<std::string> args;   // argv[1..]; argv[0] is the program's path
  std::chrono::milliseconds time_limit{300'000};
  std::size_t stderr_keep = 64 * 1024;  // how many of the last bytes of standard error to keep
};

struct ChildOutcome {
  enum class Ending { Exited, Signalled, TimedOut };
  Ending ending = Ending::Exited;
  int exit_status = 0;      // with Exited
  int signal = 0;           // with Signalled
  // At most the last stderr_keep bytes the child wrote on standard error; a partial UTF-8
  // sequence at the cut is dropped, so the tail of UTF-8 text is UTF-8.
  std::string stderr_tail;
};

// Why a child could not be run or waited for: the system's error.
struct ChildError {
  enum class Stage { Start, Wait };
  Stage stage = Stage::Start;
  std::error_code code;
  std::string message;  // the system's text, for example "No such file or directory"
};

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

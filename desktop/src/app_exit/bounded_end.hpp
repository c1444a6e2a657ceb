// The bounded end of the process: once an exit is allowed (or the event loop has ended), the
// program ends within its bound whatever still runs, writes or waits; a restart starts the
// program again in the same process instead. The bounds and how they relate are here:
//
//   kEndBound (4 s)         from the moment the end begins to the end of the process: the helper's
//                           grace, the children, the pipes' threads and the runtime's jobs fit in it;
//                           what still runs when it has passed is named in the log and left behind.
//   kHardEnd (4.3 s)        the guard's own bound: whatever holds the main thread then (a write to
//                           an output nobody reads, a job's close), the process ends as it stands.
//   kPromisedEnd (5 s)      what the docs promise from the exit to the end of the process; the
//                           0.7 s past kHardEnd cover the last step and the kernel's teardown of
//                           the image, which on a loaded machine waits for a thread inside a write
//                           to the disk (a large deletion's sync) to leave it: 0.2 s were measured
//                           too short there, ends 5.2 and 5.4 s after the exit.
//   kLastStepBound (100 ms) how long the end waits for its last step (the removal of what a cut
//                           job leaves in the user's folders), which runs on a thread of its own:
//                           a destination that hangs holds neither the end nor its lock, and what
//                           is not removed by then stays recorded for the next start. An end the
//                           guard forces waits as long again, before that, for what the main
//                           thread's end would have done first (the holder's note that it ends).
//   kExitOutputWait (2 s)   how long the exit line waits for an output that does not take it.
//   kEndingCopyWait (10 s)  how long a later start waits for an ending copy to let the
//                           single-instance lock go: twice kPromisedEnd, so only a fault (a copy
//                           stopped from outside) reaches it.
//
// Any thread; EndGuard is made and ended on the main thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::app_exit {

inline constexpr std::chrono::milliseconds kEndBound{4000};
inline constexpr std::chrono::milliseconds kHardEnd{4300};
inline constexpr std::chrono::milliseconds kPromisedEnd{5000};
inline constexpr std::chrono::milliseconds kLastStepBound{100};
inline constexpr std::chrono::milliseconds kExitOutputWait{2000};
inline constexpr std::chrono::milliseconds kEndingCopyWait{2 * kPromisedEnd};
// The least the runtime's jobs get to end after the stop, however long the steps before took.
inline constexpr std::chrono::milliseconds kLeastJobWait{250};
static_assert(kExitOutputWait < kEndBound && kEndBound < kHardEnd && kHardEnd + 2 * kLastStepBound < kPromisedEnd);

// The exit code of a restart whose new image could not be started.
inline constexpr int kRestartFailedCode = 1;

// How the end ends: with an exit code, or by starting the program again.
struct EndChoice {
  int code = 0;
  bool restart = false;
};

// Starts this program again in place of the running image (an installed update as its new
// version); answers only when that failed, after writing why on standard error.
void start_again(char** argv);

// Sets what the process does last, just before it ends or starts again while jobs may still run:
// the removal of what a cut job would leave in the user's folders. Set once, before any end.
void set_last_step(void (*step)());

// Ends the process as it stands (or starts it again): nothing that still runs is taken down but
// the last step runs first, on a thread of its own, for at most kLastStepBound.
[[noreturn]] void end_now(const EndChoice& end, char** argv);

// The end's guard: a thread of its own that, once armed, ends the process kHardEnd later with the
// end asked by then, unless the guard is destroyed first (the ordinary end got there) or the exit
// that armed it was refused. Armed by whichever thread takes an exit, the moment it takes it, so
// a command that holds the main thread cannot hold the end.
class EndGuard {
 public:
  EndGuard(clock::Clock& clock, char** argv);
  ~EndGuard();
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;

  // Starts the bound now, the first time only; later calls do nothing until disarm().
  void arm();
  // The exit that armed the guard was refused: the bound is off until the next arm().
  void disarm();
  // The end the guard takes when its bound passes (an exit code, or a restart).
  void choose(const EndChoice& end);
  // What is left of kEndBound (all of it before arm()).
  clock::Duration left() const;
  // How the guard names the jobs that still run when its bound passes, for the record it writes
  // then; an empty function (as at first) names none. The guard calls it under its lock, so
  // whatever it reads stays alive until the next call here.
  void name_running_jobs(std::function<std::vector<std::string>()> running);
  // What the guard does when its bound passes, before it ends the process, with the end it takes:
  // what the ordinary end would have done on the main thread that is held (the holder's note that
  // it is ending). It runs on a thread of its own for at most kLastStepBound, so it may outlive
  // this object: it must hold what it uses. An empty function (as at first) does nothing.
  void before_forced_end(std::function<void(const EndChoice&)> step);

 private:
  void watch();

  clock::Clock& clock_;
  char** argv_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<clock::SteadyTime> armed_at_;  // guarded by mutex_
  EndChoice end_;                              // guarded by mutex_
  std::function<std::vector<std::string>()> running_;  // guarded by mutex_
  std::function<void(const EndChoice&)> before_end_;    // guarded by mutex_
  bool done_ = false;                          // guarded by mutex_
  std::thread thread_;
};

}  // namespace palisor::app_exit

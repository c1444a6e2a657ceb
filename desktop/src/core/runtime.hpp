// Runtime: the program's shared task runtime on Asio. One worker pool for short tasks, one
// blocking pool for work that waits on disks, databases or children, and timers driven by an
// injectable Clock. A task that throws is this program's panic: it is reported through
// report_panic() and the runtime goes on. The runtime also carries the program's stop: once an
// exit is allowed, every long job sees it and ends as its own cancel ends it. Every member may be
// called from any thread; shutdown(), shutdown_within() and the destructor must not be called from
// a task of the same runtime.
#pragma once

#include "platform/clock/clock.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace palisor {

enum class Pool { Worker, Blocking };

struct RuntimeOptions {
  std::size_t worker_threads = 0;     // 0: the number of processors (at least 2)
  std::size_t blocking_threads = 16;  // jobs beyond this many wait for a free thread
};

// A repeating schedule; cancel() stops it (a beat running now finishes, no later beat starts).
// Dropping the handle does not stop it: the runtime keeps it until cancel() or shutdown().
class Periodic {
 public:
  Periodic() = default;
  // Stops the schedule; answers nothing.
  void cancel() const;
  // Whether the schedule has been cancelled (or the runtime shut down).
  bool cancelled() const;

  struct State;
  explicit Periodic(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(clock::Clock& clock, RuntimeOptions options = {});
  // The same on a clock held in a share: the runtime keeps no share of it (a clock's pending
  // callbacks may hold the runtime), but clock_share() hands one out while the clock lives.
  explicit Runtime(std::shared_ptr<clock::Clock> clock, RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues fn on the worker pool; answers false (and drops fn) once shutdown has begun. The label
  // names the job in the record of what still runs when a bounded shutdown gives up on it.
  bool spawn(std::function<void()> fn, std::string label = {});
  // Queues fn on the blocking pool; answers false (and drops fn) once shutdown has begun.
  bool spawn_blocking(std::function<void()> fn, std::string label = {});
  // Runs fn on the chosen pool once `delay` of the clock's time has passed; the handle cancels it.
  clock::TimerHandle call_after(clock::Duration delay, std::function<void()> fn, Pool pool = Pool::Worker);
  // Runs fn first after `first_delay`, then each time `gap` after the previous run has ended.
  // A run that panics is reported and the schedule goes on.
  Periodic every_after_end(clock::Duration first_delay, clock::Duration gap, std::function<void()> fn,
                           Pool pool = Pool::Worker);

  // Asks the program's long work to stop (once an exit is allowed; later calls do nothing) and, on
  // this thread, closes the turn queues that joined the stop (TurnQueue::close_at_stop). Jobs are
  // still taken: only shutdown refuses them.
  void request_stop();
  // Whether the program's stop has been asked for (shutdown asks it too).
  bool stop_requested() const;
  // The program's stop as a token, for a std::stop_callback that wakes or cancels a wait.
  std::stop_token stop_token() const;

  // Asks the stop, refuses new work, cancels every timer and schedule, and waits for queued and
  // running work.
  void shutdown();
  // The same, waiting at most `limit` of the clock's time; answers the labels of the jobs that still
  // ran then (an unlabelled one as "a task on the worker pool" or "… blocking pool"), empty when
  // everything ended. After a non-empty answer the caller ends the process: the destructor would
  // wait for those jobs again.
  std::vector<std::string> shutdown_within(clock::Duration limit);
  // Whether shutdown has begun.
  bool stopping() const;
  // The labels of the jobs that run now (a job queued behind them is not named).
  std::vector<std::string> running_jobs() const;
  // Whether the calling thread is one of this runtime's threads of `pool`. A wait that would hold
  // such a thread until work it queued on the same pool has run asks this and refuses instead: no
  // pool thread waits for work queued behind it.
  bool on_pool(Pool pool) const;

  clock::Clock& clock() const { return clock_; }
  // A share of the clock for a thread that may outlive the program's own hold on it (keep it only
  // for a bounded wait, never in a callback of the clock): null once a clock given in a share has
  // gone; for a clock given by reference, a pointer to it that owns nothing.
  std::shared_ptr<clock::Clock> clock_share() const;

  struct Shared;

 private:
  std::weak_ptr<clock::Clock> clock_weak_;  // set when the clock was given in a share
  bool clock_shared_ = false;
  clock::Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace palisor

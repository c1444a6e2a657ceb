// Runtime: the program's shared task runtime on Asio. One worker pool for short tasks, one
// blocking pool for work that waits on disks, databases or children, and timers driven by an
// injectable Clock. A task that throws is this program's panic: it is reported through
// report_panic() and the runtime goes on. Every member may be called from any thread; shutdown()
// and the destructor must not be called from a task of the same runtime.
#pragma once

#include "platform/clock/clock.hpp"

#include <cstddef>
#include <functional>
#include <memory>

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
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues fn on the worker pool; answers false (and drops fn) once shutdown has begun.
  bool spawn(std::function<void()> fn);
  // Queues fn on the blocking pool; answers false (and drops fn) once shutdown has begun.
  bool spawn_blocking(std::function<void()> fn);
  // Runs fn on the chosen pool once `delay` of the clock's time has passed; the handle cancels it.
  clock::TimerHandle call_after(clock::Duration delay, std::function<void()> fn, Pool pool = Pool::Worker);
  // Runs fn first after `first_delay`, then each time `gap` after the previous run has ended.
  // A run that panics is reported and the schedule goes on.
  Periodic every_after_end(clock::Duration first_delay, clock::Duration gap, std::function<void()> fn,
                           Pool pool = Pool::Worker);

  // Refuses new work, cancels every timer and schedule, and waits for queued and running work.
  void shutdown();
  // Whether shutdown has begun.
  bool stopping() const;

  clock::Clock& clock() const { return clock_; }

  struct Shared;

 private:
  clock::Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace palisor

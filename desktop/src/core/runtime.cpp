// The task runtime: two pools of threads on Asio, panic boundaries around every job, and timers
// that the clock fires and the pools run. A pool starts its threads as its jobs need them, up to
// its size, so a start that runs few jobs makes few threads. Timers and schedules hold the shared state weakly, so a clock
// that outlives the runtime fires into nothing.
#include "core/runtime.hpp"

#include "core/panic.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace palisor {
namespace {

class GrowingPool;
// The pool whose thread this is; none on a thread no pool started.
thread_local const GrowingPool* current_pool = nullptr;

// A pool of at most `size` threads that each run the pool's io_context. A thread is started when a
// job is posted while every started thread has a job, so a job waits only when `size` jobs run.
// join() lets the threads end once every job posted before it has run.
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t size) : size_(size), guard_(asio::make_work_guard(io_)) {}
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;
  ~GrowingPool() { join(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      ++unfinished_;
      if (unfinished_ > threads_.size() && threads_.size() < size_) {
        threads_.emplace_back([this] {
          current_pool = this;
          io_.run();
        });
      }
    }
    asio::post(io_, [this, job = std::move(job)] {
      job();
      std::lock_guard lock(mutex_);
      if (--unfinished_ == 0) idle_.notify_all();
    });
  }

  // Lets the threads end once their work is done and waits until no job is left or `gave_up`
  // answers true (asked again each time `poke()` is called); answers whether every job ended.
  template <class GaveUp>
  bool drain(GaveUp gave_up) {
    std::unique_lock lock(mutex_);
    guard_.reset();
    idle_.wait(lock, [&] { return unfinished_ == 0 || gave_up(); });
    return unfinished_ == 0;
  }
  // Wakes drain() to ask its predicate again.
  void poke() {
    std::lock_guard lock(mutex_);
    idle_.notify_all();
  }

  void join() {
    {
      std::lock_guard lock(mutex_);
      guard_.reset();
    }
    for (std::size_t i = 0;; ++i) {
      std::thread* thread = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (i >= threads_.size()) break;
        thread = &threads_[i];  // a deque keeps its elements in place as it grows
      }
      if (thread->joinable()) thread->join();
    }
  }

 private:
  const std::size_t size_;
  asio::io_context io_;
  std::mutex mutex_;
  std::condition_variable idle_;  // notified when unfinished_ drops to 0, and by poke()
  asio::executor_work_guard<asio::io_context::executor_type> guard_;  // keeps the threads until join()
  std::deque<std::thread> threads_;  // started threads; only grows
  std::size_t unfinished_ = 0;       // jobs posted and not yet finished
};

}  // namespace

struct Runtime::Shared {
  Shared(std::size_t workers, std::size_t blocking) : worker_pool(workers), blocking_pool(blocking) {}

  GrowingPool worker_pool;
  GrowingPool blocking_pool;
  std::atomic<bool> stopping{false};
  std::stop_source stop;  // the program's stop
  std::mutex mutex;
  std::map<std::uint64_t, std::string> running;  // label of each job that runs now, by its number
  std::uint64_t next_job = 0;
  std::map<std::uint64_t, clock::TimerHandle> timers;  // pending timers, cancelled at shutdown
  std::uint64_t next_timer = 0;
  std::vector<std::shared_ptr<Periodic::State>> schedules;  // live schedules: dropping a handle keeps one

  bool post(Pool pool, std::function<void()> fn, std::string label = {}) {
    if (stopping.load()) return false;
    if (label.empty()) label = pool == Pool::Worker ? "a task on the worker pool" : "a task on the blocking pool";
    auto job = [this, fn = std::move(fn), label = std::move(label)] {
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        id = next_job++;
        running.emplace(id, label);
      }
      run_guarded(fn);
      std::lock_guard lock(mutex);
      running.erase(id);
    };
    if (pool == Pool::Worker) {
      worker_pool.post(std::move(job));
    } else {
      blocking_pool.post(std::move(job));
    }
    return true;
  }

  // Asks the clock for a timer that posts fn to `pool`; remembers it until it fires.
  static clock::TimerHandle schedule(const std::shared_ptr<Shared>& self, clock::Clock& clock,
                                     clock::Duration delay, std::function<void()> fn, Pool pool) {
    std::lock_guard lock(self->mutex);
    if (self->stopping.load()) return clock::TimerHandle();
    const std::uint64_t id = self->next_timer++;
    std::weak_ptr<Shared> weak = self;
    auto handle = clock.call_after(delay, [weak, id, pool, fn = std::move(fn)]() mutable {
      auto shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard inner(shared->mutex);
        shared->timers.erase(id);
      }
      shared->post(pool, std::move(fn));
    });
    self->timers.emplace(id, handle);
    return handle;
  }
};

struct Periodic::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  clock::TimerHandle next;  // the timer of the next run
};

void Periodic::cancel() const {
  if (!state_) return;
  state_->cancelled = true;
  std::lock_guard lock(state_->mutex);
  state_->next.cancel();
}

bool Periodic::cancelled() const { return !state_ || state_->cancelled.load(); }

namespace {

std::size_t worker_count(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(clock::Clock& clock, RuntimeOptions options)
    : clock_(clock),
      shared_(std::make_shared<Shared>(worker_count(options.worker_threads),
                                       std::max<std::size_t>(1, options.blocking_threads))) {}

Runtime::Runtime(std::shared_ptr<clock::Clock> clock, RuntimeOptions options) : Runtime(*clock, options) {
  clock_weak_ = clock;
  clock_shared_ = true;
}

std::shared_ptr<clock::Clock> Runtime::clock_share() const {
  if (clock_shared_) return clock_weak_.lock();
  return std::shared_ptr<clock::Clock>(std::shared_ptr<void>(), &clock_);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> fn, std::string label) {
  return shared_->post(Pool::Worker, std::move(fn), std::move(label));
}

bool Runtime::spawn_blocking(std::function<void()> fn, std::string label) {
  return shared_->post(Pool::Blocking, std::move(fn), std::move(label));
}

void Runtime::request_stop() { shared_->stop.request_stop(); }

bool Runtime::stop_requested() const { return shared_->stop.stop_requested(); }

std::stop_token Runtime::stop_token() const { return shared_->stop.get_token(); }

clock::TimerHandle Runtime::call_after(clock::Duration delay, std::function<void()> fn, Pool pool) {
  return Shared::schedule(shared_, clock_, delay, std::move(fn), pool);
}

namespace {

// One run of a schedule, then the timer of the next; stops when cancelled or the runtime is gone.
void arm(const std::shared_ptr<Runtime::Shared>& shared, clock::Clock& clock,
         const std::shared_ptr<Periodic::State>& state, clock::Duration delay, clock::Duration gap,
         std::shared_ptr<const std::function<void()>> fn, Pool pool) {
  std::lock_guard lock(state->mutex);
  if (state->cancelled.load()) return;
  std::weak_ptr<Runtime::Shared> weak_shared = shared;
  std::weak_ptr<Periodic::State> weak_state = state;
  state->next = Runtime::Shared::schedule(
      shared, clock, delay,
      [weak_shared, weak_state, &clock, gap, fn, pool] {
        auto st = weak_state.lock();
        if (!st || st->cancelled.load()) return;
        run_guarded(*fn);
        auto sh = weak_shared.lock();
        if (!sh || sh->stopping.load()) return;
        arm(sh, clock, st, gap, gap, fn, pool);
      },
      pool);
}

}  // namespace

Periodic Runtime::every_after_end(clock::Duration first_delay, clock::Duration gap, std::function<void()> fn,
                                  Pool pool) {
  auto state = std::make_shared<Periodic::State>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping.load()) {
      state->cancelled = true;
      return Periodic(state);
    }
    std::erase_if(shared_->schedules, [](const auto& state) { return state->cancelled.load(); });
    shared_->schedules.push_back(state);
  }
  arm(shared_, clock_, state, first_delay, gap, std::make_shared<const std::function<void()>>(std::move(fn)), pool);
  return Periodic(state);
}

namespace {

// Asks the stop, refuses new work and cancels every timer and schedule.
void begin_shutdown(Runtime::Shared& shared) {
  shared.stop.request_stop();
  std::vector<clock::TimerHandle> timers;
  std::vector<std::shared_ptr<Periodic::State>> schedules;
  {
    std::lock_guard lock(shared.mutex);
    shared.stopping = true;
    for (auto& [id, handle] : shared.timers) timers.push_back(handle);
    shared.timers.clear();
    schedules.swap(shared.schedules);
  }
  for (auto& state : schedules) Periodic(state).cancel();
  for (auto& handle : timers) handle.cancel();
}

}  // namespace

void Runtime::shutdown() {
  begin_shutdown(*shared_);
  shared_->worker_pool.join();
  shared_->blocking_pool.join();
}

std::vector<std::string> Runtime::shutdown_within(clock::Duration limit) {
  begin_shutdown(*shared_);
  // The limit is a timer of the clock, so a test's ManualClock passes it when the test says.
  auto passed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Shared> weak = shared_;
  const clock::TimerHandle timer = clock_.call_after(limit, [passed, weak] {
    passed->store(true);
    if (auto shared = weak.lock()) {
      shared->worker_pool.poke();
      shared->blocking_pool.poke();
    }
  });
  const auto gave_up = [&] { return passed->load(); };
  const bool ended = shared_->worker_pool.drain(gave_up) && shared_->blocking_pool.drain(gave_up);
  timer.cancel();
  if (ended) {
    shared_->worker_pool.join();
    shared_->blocking_pool.join();
    return {};
  }
  return running_jobs();
}

bool Runtime::stopping() const { return shared_->stopping.load(); }

std::vector<std::string> Runtime::running_jobs() const {
  std::vector<std::string> labels;
  std::lock_guard lock(shared_->mutex);
  for (const auto& [id, label] : shared_->running) labels.push_back(label);
  return labels;
}

bool Runtime::on_pool(Pool pool) const {
  return current_pool == (pool == Pool::Worker ? &shared_->worker_pool : &shared_->blocking_pool);
}


}  // namespace palisor

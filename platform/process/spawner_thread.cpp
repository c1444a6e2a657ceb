/*
 * Hands callers' steps to one detached thread through a queue of pointers to jobs that live on the
 * callers' stacks. A caller queues its job under the mutex and sleeps until the thread marks it
 * finished; an exception thrown by the step is carried back and rethrown in the caller. Queued
 * steps run one at a time, in the order they came.
 */
#include "platform/process/spawner_thread.hpp"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace palisor::process {
namespace {

class SpawnerThread {
 public:
  static SpawnerThread& get() {
    // Never destroyed: the thread must outlive every child, so it stays until the process ends.
    static SpawnerThread* spawner = new SpawnerThread();
    return *spawner;
  }

  void run(const std::function<void()>& step) {
    // A step that itself calls in here would wait forever for its own thread, so it runs directly.
    if (std::this_thread::get_id() == thread_id_) {
      step();
      return;
    }
    Job job{&step, false, nullptr};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  struct Job {
    const std::function<void()>* step;
    bool finished = false;
    std::exception_ptr failure;
  };

  SpawnerThread() {
    std::thread thread([this] { loop(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void loop() {
    ignore_broken_pipe_signal();
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      // Other callers can queue jobs while the step runs.
      lock.unlock();
      try {
        (*job->step)();
      } catch (...) {
        job->failure = std::current_exception();
      }
      lock.lock();
      // Set under the mutex and last of all: once the caller sees it, the job on its stack is
      // gone.
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  std::thread::id thread_id_;
};

}  // namespace

void on_spawner_thread(const std::function<void()>& fork_step) { SpawnerThread::get().run(fork_step); }

void ignore_broken_pipe_signal() {
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
}

}  // namespace palisor::process

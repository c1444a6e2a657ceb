// The turn of figure exports: at most kFigureExportsAtOnce drawn at a time, each on a thread of
// the queue's own, in the order they arrived; the rest wait in a first-in first-out list of at
// most kFigureExportsWaiting jobs, so no export waiting its turn holds a worker or a thread of the
// blocking pool. A drawing holds its canvas in a child and its file and reply in the program; one
// at a time keeps the program's peak within 1 GiB above its idle however many are asked for.
// submit() from any thread; the destructor must not run on one of the queue's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace palisor::exports {

inline constexpr std::size_t kFigureExportsAtOnce = 1;
inline constexpr std::size_t kFigureExportsWaiting = 32;

class FigureExportQueue {
 public:
  explicit FigureExportQueue(std::size_t at_once = kFigureExportsAtOnce,
                             std::size_t waiting_limit = kFigureExportsWaiting);
  // Drops the jobs still waiting and waits for those running.
  ~FigureExportQueue();
  FigureExportQueue(const FigureExportQueue&) = delete;
  FigureExportQueue& operator=(const FigureExportQueue&) = delete;

  // Queues the job behind those already queued; false (the job dropped) when
  // `waiting_limit` jobs are waiting already.
  bool submit(std::function<void()> job);

  std::size_t waiting_limit() const { return waiting_limit_; }

 private:
  void run_jobs();

  const std::size_t at_once_;
  const std::size_t waiting_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  std::size_t running_ = 0;                    // jobs being run; guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;           // started as jobs come; guarded by mutex_
};

}  // namespace palisor::exports

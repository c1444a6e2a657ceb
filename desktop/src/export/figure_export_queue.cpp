#include "export/figure_export_queue.hpp"

#include <utility>

namespace palisor::exports {

FigureExportQueue::FigureExportQueue(std::size_t at_once, std::size_t waiting_limit)
    : at_once_(at_once == 0 ? 1 : at_once), waiting_limit_(waiting_limit) {}

FigureExportQueue::~FigureExportQueue() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // A dropped job's captures (its call's reply among them) go here, outside the lock.
}

bool FigureExportQueue::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // Jobs a free turn takes at once do not wait; the others count against the limit.
  const std::size_t free_turns = at_once_ - running_;
  if (waiting_.size() >= free_turns + waiting_limit_) return false;
  waiting_.push_back(std::move(job));
  if (threads_.size() < at_once_) threads_.emplace_back([this] { run_jobs(); });
  lock.unlock();
  wake_.notify_one();
  return true;
}

void FigureExportQueue::run_jobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the next job starts
    lock.lock();
    --running_;
  }
}

}  // namespace palisor::exports

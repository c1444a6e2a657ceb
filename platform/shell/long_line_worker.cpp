// The long-line worker of the headless shell: one thread, started with the first long line.
#include "platform/shell/long_line_worker.hpp"

#include <malloc.h>

#include <exception>
#include <future>
#include <system_error>

namespace palisor::shell {

// A future, as a wait here is for the worker's own parse of a line the loop already holds: the
// parse ends by itself, bounded by the line's length (nothing outside it is waited for).
std::expected<void, LineJsonError> LongLineWorker::parse(std::string_view text, int max_depth, Json& value,
                                                         LineText form) {
  std::promise<std::expected<void, LineJsonError>> parsed;
  auto result = parsed.get_future();
  const bool posted = post(
      [parsed = std::move(parsed), text, max_depth, form, &value]() mutable {
        try {
          parsed.set_value(parse_line_json(text, max_depth, value, form));
        } catch (...) {
          parsed.set_exception(std::current_exception());  // thrown again on the loop's thread
        }
      },
      false);
  if (!posted) return parse_line_json(text, max_depth, value, form);
  return result.get();
}

bool LongLineWorker::reclaim(std::vector<Json> values) {
  return post([held = std::move(values)]() mutable { held.clear(); }, true);
}

bool LongLineWorker::trim() {
  return post([] {}, true);
}

void LongLineWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LongLineWorker::post(std::move_only_function<void()> run, bool trim_after) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { turn(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    jobs_.push_back(Job{std::move(run), trim_after});
  }
  changed_.notify_one();
  return true;
}

void LongLineWorker::turn() {
  bool trim_wanted = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && trim_wanted) {
      lock.unlock();
      ::malloc_trim(0);  // glibc keeps the small blocks of a freed tree; this gives their pages back
      trim_wanted = false;
      lock.lock();
      continue;
    }
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.run();
    trim_wanted = trim_wanted || job.trim_after;
    job.run = nullptr;  // what it held goes here, on this thread
    lock.lock();
  }
}

}  // namespace palisor::shell

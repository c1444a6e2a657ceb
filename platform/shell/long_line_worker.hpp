// LongLineWorker: the thread on which the headless shell parses each input line of 1 MiB or more
// while the loop waits for it, frees that line's values once the loop has acted on it, and then
// hands the freed memory back to the system. Freeing a tree of tens of millions of values and the
// trim after it take seconds; here they never hold up the loop, and because the trees are built on
// this thread they sit in its own malloc arena, so the trim, which locks the arena it works on,
// does not stop the loop's allocations either. Jobs run one at a time in the order given, so a
// later long line is parsed only once the values of the one before are gone. The thread starts
// with the first long line; without a thread the caller does the work itself.
#pragma once

#include "platform/shell/ipc.hpp"
#include "platform/shell/line_json_parser.hpp"

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace palisor::shell {

class LongLineWorker {
 public:
  LongLineWorker() = default;
  ~LongLineWorker() { stop(); }
  LongLineWorker(const LongLineWorker&) = delete;
  LongLineWorker& operator=(const LongLineWorker&) = delete;

  // Reads `text`, written as `form`, into `value` on the worker and waits for it.
  std::expected<void, LineJsonError> parse(std::string_view text, int max_depth, Json& value,
                                           LineText form = LineText::Json);
  // Frees `values` on the worker, then trims once nothing else waits; without a worker they are
  // freed at once on the caller's thread, and the answer is false.
  bool reclaim(std::vector<Json> values);
  // Trims on the worker once nothing else waits (a long line's values were freed elsewhere);
  // false when there is no worker.
  bool trim();
  // Runs what is queued and ends the thread.
  void stop();

 private:
  struct Job {
    std::move_only_function<void()> run;
    bool trim_after;
  };

  bool post(std::move_only_function<void()> run, bool trim_after);
  void turn();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace palisor::shell

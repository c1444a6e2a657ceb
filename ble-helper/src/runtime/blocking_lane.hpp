// One dedicated thread for blocking work (a read of standard input, a write to standard output),
// so blocking calls never hold a worker thread of the runtime. Jobs run one at a time in the
// order given; a job's result is delivered to the waiting task on its own executor. The lane may
// be destroyed while a job still blocks: the thread then ends after that job, on its own.
#pragma once

#include "runtime/completion.hpp"

#include <asio/async_result.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace palisor::ble_helper::rt {

class BlockingLane {
 public:
  BlockingLane();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `job` on the lane's thread; `job` must not throw.
  void post(std::move_only_function<void()> job);

  // Runs `job` on the lane's thread and completes with its result; an exception that escapes the
  // job is handed to the waiting task (R must be default-constructible).
  template <class R, class Token>
  auto async_run(std::move_only_function<R()> job, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, R)>(
        [this](auto handler, std::move_only_function<R()> work) {
          auto done = deferred_completion<std::exception_ptr, R>(std::move(handler));
          post([work = std::move(work), done = std::move(done)]() mutable {
            std::exception_ptr fault;
            R result{};
            try {
              result = work();
            } catch (...) {
              fault = std::current_exception();
            }
            done(fault, std::move(result));
          });
        },
        token, std::move(job));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace palisor::ble_helper::rt

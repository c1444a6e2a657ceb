// What the link tests share: a runtime, the virtual clock, the standard-error lines of the waits,
// and a coroutine run to its end while the clock is moved on a second at a time where it sleeps.
#pragma once

#include "platform/await_bounded.hpp"
#include "runtime/task.hpp"

#include "platform/clock/manual_clock.hpp"

#include "asio_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace palisor::ble_helper::link {

class LinkFixture : public ::testing::Test {
 protected:
  ble::WaitContext wait() {
    return ble::WaitContext{clock_, [this](const std::string& line) {
                              std::lock_guard lock(mutex_);
                              lines_.push_back(line);
                            }};
  }
  // The lines written since the last call.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Runs `body` as a task; `pauses` times, waits for its timer and moves the clock one second on.
  template <class T>
  T run(asio::awaitable<T> body, int pauses = 0) {
    auto task = rt::spawn_task(runtime_.io().get_executor(), std::move(body));
    for (int i = 0; i < pauses; ++i) {
      clock_.wait_for_timers(1);
      clock_.advance(std::chrono::seconds(1));
    }
    return join(task);
  }
  template <class T>
  static T join(rt::TaskHandle<T>& task) {
    std::promise<rt::Outcome<T>> done;
    task.async_join([&done](std::error_code, rt::Outcome<T> o) { done.set_value(std::move(o)); });
    return std::get<0>(done.get_future().get());
  }

  testing::AsioRuntime runtime_;
  clock::ManualClock clock_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace palisor::ble_helper::link

// A multi-threaded Asio runtime for in-process tests: three threads run it until the test ends.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace palisor::testing {

class AsioRuntime {
 public:
  AsioRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsioRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  AsioRuntime(const AsioRuntime&) = delete;
  AsioRuntime& operator=(const AsioRuntime&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace palisor::testing

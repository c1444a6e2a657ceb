#include "child_io/child_thread.hpp"

#include "core/panic.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace palisor::child_io {
namespace {

std::mutex running_mutex;
std::condition_variable running_changed;
std::size_t running = 0;  // guarded by running_mutex

void count_started() {
  std::lock_guard lock(running_mutex);
  ++running;
}

void count_ended() {
  {
    std::lock_guard lock(running_mutex);
    --running;
  }
  running_changed.notify_all();
}

}  // namespace

bool start_child_thread(std::string_view name, std::function<void()> body) {
  std::string label(name.substr(0, 15));
  count_started();
  try {
    std::thread thread([label = std::move(label), body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), label.c_str());
      try {
        body();
      } catch (...) {
        report_panic(std::current_exception());
      }
      // What the body holds goes before the thread counts as ended, so a waiter of
      // wait_for_child_threads may free what those captures pointed at.
      body = nullptr;
      count_ended();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    count_ended();
    return false;
  }
}

std::size_t running_child_threads() {
  std::lock_guard lock(running_mutex);
  return running;
}

bool wait_for_child_threads(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(running_mutex);
  return running_changed.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace palisor::child_io

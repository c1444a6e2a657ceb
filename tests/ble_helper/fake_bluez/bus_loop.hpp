// One sd-bus connection served by a thread of its own: the thread dispatches the bus and runs
// the work other threads hand it, so every use of the connection happens on that thread (sd-bus
// connections are not thread-safe). Further descriptors can be watched by the same thread.
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace palisor::testing::fake_bluez {

class BusLoop {
 public:
  // Connects to the bus at `address` as a client (its Hello is done) and starts the thread.
  static std::expected<std::unique_ptr<BusLoop>, std::string> connect(const std::string& address);
  ~BusLoop();  // stops the thread, then flushes and closes the connection
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // The connection; use it on the loop's thread only (inside run, post or a handler).
  sd_bus* bus() const { return bus_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `work` on the loop's thread and waits for it (at once when called there).
  void run(const std::function<void()>& work);
  // Hands `work` to the loop's thread without waiting.
  void post(std::function<void()> work);

  // The thread also polls `fd` for what `events` answers before each wait (POLLHUP and POLLERR
  // always count) and calls `ready` with what came; loop thread only.
  void watch(int fd, std::function<short()> events, std::function<void(short)> ready);
  void unwatch(int fd);

 private:
  BusLoop(sd_bus* bus, int wake_fd);
  void loop();
  void wake() const;

  struct Watch {
    std::function<short()> events;
    std::function<void(short)> ready;
  };

  sd_bus* bus_;
  int wake_fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::map<int, Watch> watches_;  // loop thread only
  std::thread thread_;
};

// The text of a negative errno as sd-bus answers it.
std::string bus_errno_text(int negative_errno);

}  // namespace palisor::testing::fake_bluez

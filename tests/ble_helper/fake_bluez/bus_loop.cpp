/*
 * Runs one sd-bus connection on its own thread and carries work from other threads to it. post
 * queues a function and writes to an eventfd, which ends the poll the loop sleeps in; run also
 * waits for the end and passes on an exception. Each turn runs the queued work, dispatches the bus
 * until nothing is pending, then polls the wake descriptor, the bus and the watched descriptors.
 * Destruction joins the thread before it closes the connection.
 */
#include "bus_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

namespace palisor::testing::fake_bluez {

std::string bus_errno_text(int negative_errno) { return std::strerror(-negative_errno); }

std::expected<std::unique_ptr<BusLoop>, std::string> BusLoop::connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return std::unexpected("sd_bus_new: " + bus_errno_text(r));
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return std::unexpected("connect to " + address + ": " + bus_errno_text(r));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error = errno;
    sd_bus_flush_close_unref(bus);
    return std::unexpected("eventfd: " + std::string(std::strerror(error)));
  }
  return std::unique_ptr<BusLoop>(new BusLoop(bus, wake_fd));
}

// thread_ is the last member declared, so everything loop() uses is initialised before the thread
// starts.
BusLoop::BusLoop(sd_bus* bus, int wake_fd) : bus_(bus), wake_fd_(wake_fd), thread_([this] { loop(); }) {}

BusLoop::~BusLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  sd_bus_flush_close_unref(bus_);
  ::close(wake_fd_);
}

void BusLoop::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void BusLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake();
}

void BusLoop::run(const std::function<void()>& work) {
  // Waiting here for the loop's own thread would block it forever, so the work runs directly.
  if (on_loop_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  ended.get();
}

void BusLoop::watch(int fd, std::function<short()> events, std::function<void(short)> ready) {
  watches_[fd] = Watch{std::move(events), std::move(ready)};
}

void BusLoop::unwatch(int fd) { watches_.erase(fd); }

void BusLoop::loop() {
  std::vector<pollfd> fds;
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Taken out under the lock and run without it, so the work itself may post more.
      work.swap(work_);
    }
    for (auto& item : work) item();
    while (sd_bus_process(bus_, nullptr) > 0) {
    }

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const int bus_events = sd_bus_get_events(bus_);
    fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(bus_events < 0 ? POLLIN : bus_events), 0});
    std::vector<int> watched;
    for (const auto& [fd, watch] : watches_) {
      fds.push_back({fd, watch.events(), 0});
      watched.push_back(fd);
    }
    int timeout_ms = -1;
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_usec = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
      // Rounds up so that poll does not end before the deadline: 1500 µs left give (1500 + 999) /
      // 1000 = 2 ms. A deadline already past gives 0.
      timeout_ms = until <= now_usec ? 0 : static_cast<int>((until - now_usec + 999) / 1000);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // The first two entries are the wake descriptor and the bus, so watched[i] sits at i + 2.
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      // Looked up again, because a handler called earlier in this round may have removed it.
      auto found = watches_.find(watched[i]);
      if (found != watches_.end()) {
        auto ready = found->second.ready;  // the handler may unwatch its own descriptor
        ready(revents);
      }
    }
  }
}

}  // namespace palisor::testing::fake_bluez

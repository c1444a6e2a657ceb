#include "platform/process/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace palisor::process {
namespace {

// The eventfd a timer writes to; shared with the timer, so a callback that fires late writes to
// a descriptor that is still open.
struct Wakeup {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
};

bool poll_one(pollfd* entries, nfds_t count) {
  for (;;) {
    const int ready = ::poll(entries, count, -1);
    if (ready >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FdReady wait_readable(int fd, clock::Clock& clock, std::optional<clock::Duration> limit) {
  if (!limit) {
    pollfd entry{fd, POLLIN, 0};
    poll_one(&entry, 1);
    return FdReady::Ready;
  }
  if (*limit <= clock::Duration::zero()) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 ? FdReady::Ready : FdReady::TimedOut;
  }
  auto wakeup = std::make_shared<Wakeup>();
  if (wakeup->fd < 0) throw std::runtime_error("eventfd failed");
  clock::TimerHandle timer = clock.call_after(*limit, [wakeup] {
    const std::uint64_t one = 1;
    (void)!::write(wakeup->fd, &one, sizeof one);
  });
  pollfd entries[2] = {{fd, POLLIN, 0}, {wakeup->fd, POLLIN, 0}};
  poll_one(entries, 2);
  timer.cancel();
  if (entries[0].revents != 0) return FdReady::Ready;
  // The time-out: one more look, so data that came with it still counts.
  pollfd again{fd, POLLIN, 0};
  return ::poll(&again, 1, 0) > 0 ? FdReady::Ready : FdReady::TimedOut;
}

}  // namespace palisor::process

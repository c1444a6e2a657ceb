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

// The eventfd a timer writes to. The timer holds it weakly: a cancelled timer stays with the
// clock until its time (a wait repeated with a long limit leaves one each), so it must not keep the
// descriptor open; a callback that fires as the wait ends holds it for its write, or finds it gone.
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
  return wait_ready(fd, FdDirection::Read, -1, clock, limit);
}

FdReady wait_ready(int fd, FdDirection direction, int end_fd, clock::Clock& clock,
                   std::optional<clock::Duration> limit) {
  const short events = direction == FdDirection::Read ? POLLIN : POLLOUT;
  // One look without waiting: what is ready now wins.
  auto look = [&]() -> std::optional<FdReady> {
    pollfd now[2] = {{fd, events, 0}, {end_fd, POLLIN, 0}};
    if (::poll(now, end_fd >= 0 ? 2 : 1, 0) <= 0) return std::nullopt;
    if (now[0].revents != 0) return FdReady::Ready;
    if (end_fd >= 0 && now[1].revents != 0) return FdReady::Ended;
    return std::nullopt;
  };
  if (limit && *limit <= clock::Duration::zero()) return look().value_or(FdReady::TimedOut);
  std::shared_ptr<Wakeup> wakeup;
  clock::TimerHandle timer;
  if (limit) {
    wakeup = std::make_shared<Wakeup>();
    if (wakeup->fd < 0) throw std::runtime_error("eventfd failed");
    timer = clock.call_after(*limit, [weak = std::weak_ptr<Wakeup>(wakeup)] {
      if (const auto held = weak.lock()) {
        const std::uint64_t one = 1;
        (void)!::write(held->fd, &one, sizeof one);
      }
    });
  }
  pollfd entries[3];
  nfds_t count = 0;
  entries[count++] = pollfd{fd, events, 0};
  if (end_fd >= 0) entries[count++] = pollfd{end_fd, POLLIN, 0};
  if (wakeup) entries[count++] = pollfd{wakeup->fd, POLLIN, 0};
  poll_one(entries, count);
  timer.cancel();
  if (entries[0].revents != 0) return FdReady::Ready;
  // The end or the time-out: one more look, so data that came with it still counts.
  return look().value_or(FdReady::TimedOut);
}

}  // namespace palisor::process

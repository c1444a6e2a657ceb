/*
 * Reads a non-blocking pipe by trying first and waiting only when it is empty. The wait also
 * watches the child's end signal, which switches the reader to draining; from then on an empty
 * pipe means the end.
 */
#include "child_io/pipe_reader.hpp"

#include "platform/process/fd_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace palisor::child_io {

PipeReader::PipeReader(int fd, process::EndSignal end) : fd_(fd), end_(std::move(end)) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  at_end_ = fd_ < 0;
}

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

WaitOutcome<std::size_t> PipeReader::read_some(char* buffer, std::size_t capacity, clock::Clock& clock,
                                               std::optional<clock::Duration> limit) {
  // One deadline covers the whole call, so repeated waits do not restart the limit.
  const clock::SteadyTime deadline = clock.now_steady() + limit.value_or(clock::Duration::zero());
  for (;;) {
    if (at_end_) return WaitOutcome<std::size_t>::closed();
    std::size_t wanted = capacity;
    if (draining_) {
      if (drained_ >= kDrainAfterEnd) {
        at_end_ = true;
        continue;
      }
      // Cuts the last read so the drain never passes its bound.
      wanted = std::min(wanted, kDrainAfterEnd - drained_);
    }
    const ssize_t got = ::read(fd_, buffer, wanted);
    if (got > 0) {
      if (draining_) drained_ += static_cast<std::size_t>(got);
      return WaitOutcome<std::size_t>::of(static_cast<std::size_t>(got));
    }
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes counts as the end, so `capacity` must be above 0.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || draining_) {
      // The end of the stream, a read failure, or the drained pipe of an ended child.
      at_end_ = true;
      continue;
    }
    std::optional<clock::Duration> remaining;
    if (limit) remaining = deadline - clock.now_steady();
    switch (process::wait_ready(fd_, process::FdDirection::Read, end_.fd(), clock, remaining)) {
      case process::FdReady::Ready: break;
      // Goes round to read again, as bytes may still be in the pipe.
      case process::FdReady::Ended: draining_ = true; break;
      case process::FdReady::TimedOut: return WaitOutcome<std::size_t>::timed_out();
    }
  }
}

}  // namespace palisor::child_io

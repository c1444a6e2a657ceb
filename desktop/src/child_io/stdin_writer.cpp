#include "child_io/stdin_writer.hpp"

#include "child_io/child_thread.hpp"
#include "child_io/lost_lines.hpp"
#include "platform/process/fd_wait.hpp"
#include "platform/process/pipe_fill.hpp"
#include "platform/process/spawner_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace palisor::child_io {
namespace {

// How often a writer with a progress looks at its pipe while bytes wait there unread: real time,
// as the pipe is real.
constexpr std::chrono::milliseconds kFillLook{50};

// The writer of one child's input: the bytes written so far, and what it tells the progress.
class Writer {
 public:
  Writer(int fd, StdinWriterSetup& setup, clock::Clock& clock) : fd_(fd), setup_(setup), clock_(clock) {}

  // Tells the progress what the pipe holds unread; true while that is more than nothing (false
  // without a progress, or when the pipe cannot say).
  bool look() {
    if (!setup_.progress) return false;
    const std::optional<std::size_t> fill = process::pipe_fill(fd_);
    if (!fill) return false;
    setup_.progress->measured(clock_.now_steady(), written_, *fill);
    return *fill > 0;
  }

  // Writes every byte, waiting for room in the pipe and looking at its fill meanwhile; answers
  // the errno of a failure (EPIPE when the child ended while the write waited), 0 on success.
  int write_all(const std::string& bytes) {
    std::size_t done = 0;
    const std::optional<clock::Duration> looks =
        setup_.progress ? std::optional<clock::Duration>(kFillLook) : std::nullopt;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
        written_ += static_cast<std::uint64_t>(wrote);
        if (setup_.progress) setup_.progress->took(clock_.now_steady());
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const process::FdReady ready =
            process::wait_ready(fd_, process::FdDirection::Write, setup_.end.fd(), clock::system_clock(), looks);
        if (ready == process::FdReady::TimedOut) (void)look();
        if (ready == process::FdReady::Ended) return EPIPE;
        continue;
      }
      return wrote < 0 ? errno : EIO;
    }
    return 0;
  }

  // Before the input closes: a child that reads on is given what the pipe holds, so the progress
  // sees it read to the end; the wait ends with the child.
  void wait_for_drain() {
    if (setup_.end.fd() < 0) return;
    clock::Clock& looks = setup_.drain_clock != nullptr ? *setup_.drain_clock : clock::system_clock();
    while (look()) {
      if (process::wait_readable(setup_.end.fd(), looks, kFillLook) == process::FdReady::Ready) {
        (void)look();
        return;
      }
    }
  }

 private:
  int fd_;
  StdinWriterSetup& setup_;
  clock::Clock& clock_;
  std::uint64_t written_ = 0;
};

}  // namespace

void run_stdin_writer(int fd, Channel<std::string>::Receiver lines, StdinWriterSetup setup) {
  process::ignore_broken_pipe_signal();
  clock::Clock& clock = setup.clock != nullptr ? *setup.clock : clock::system_clock();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Writer writer(fd, setup, clock);
  bool unread = false;  // the pipe holds bytes the child has not read: look again soon
  for (;;) {
    auto next = lines.recv(clock::system_clock(), unread ? std::optional<clock::Duration>(kFillLook) : std::nullopt);
    if (next.kind == WaitKind::TimedOut) {
      unread = writer.look();
      continue;
    }
    if (next.kind != WaitKind::Item) break;
    if (setup.progress) setup.progress->busy_from(clock.now_steady());
    // A pipe has no buffer of ours to flush: a written line is with the child.
    if (const int error = writer.write_all(*next.item); error != 0) {
      (void)writer.look();
      ::close(fd);
      // The queue refuses further lines at once; what it holds goes with the child.
      std::vector<std::string> first_queued;
      std::size_t queued = 0;
      while (auto left = lines.try_recv()) {
        if (first_queued.size() < kDescribedLostLines) first_queued.push_back(std::move(*left));
        ++queued;
      }
      { auto gone = std::move(lines); }
      if (setup.progress) setup.progress->idle();
      if (setup.diagnostic) {
        setup.diagnostic(fmt::format("{}stdin write error: {}", setup.tag, std::strerror(error)));
        setup.diagnostic(setup.tag + lost_lines_record(setup.child_name, *next.item, first_queued, queued));
      }
      if (setup.on_failure) setup.on_failure();
      return;
    }
    if (setup.progress) setup.progress->idle();
    unread = writer.look();
  }
  writer.wait_for_drain();
  ::close(fd);
}

bool start_stdin_writer(int fd, Channel<std::string>::Receiver lines, StdinWriterSetup setup) {
  auto shared = std::make_shared<Channel<std::string>::Receiver>(std::move(lines));
  auto settings = std::make_shared<StdinWriterSetup>(std::move(setup));
  const std::string name = "stdin " + settings->child_name;
  if (start_child_thread(name, [fd, shared, settings] {
        run_stdin_writer(fd, std::move(*shared), std::move(*settings));
      })) {
    return true;
  }
  ::close(fd);
  return false;
}

}  // namespace palisor::child_io

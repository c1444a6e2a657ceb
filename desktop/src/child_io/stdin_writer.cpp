#include "child_io/stdin_writer.hpp"

#include "child_io/child_thread.hpp"
#include "child_io/lost_lines.hpp"
#include "platform/process/fd_wait.hpp"
#include "platform/process/spawner_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace palisor::child_io {
namespace {

// Writes every byte, waiting for room in the pipe; answers the errno of a failure (EPIPE when the
// child ended while the write waited), 0 on success.
int write_all(int fd, const std::string& bytes, StdinWriterSetup& setup, clock::Clock& clock) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      if (setup.progress) setup.progress->took(clock.now_steady());
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (process::wait_ready(fd, process::FdDirection::Write, setup.end.fd(), clock, std::nullopt) ==
          process::FdReady::Ended) {
        return EPIPE;
      }
      continue;
    }
    return wrote < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

void run_stdin_writer(int fd, Channel<std::string>::Receiver lines, StdinWriterSetup setup) {
  process::ignore_broken_pipe_signal();
  clock::Clock& clock = setup.clock != nullptr ? *setup.clock : clock::system_clock();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    auto next = lines.recv(clock::system_clock(), std::nullopt);
    if (next.kind != WaitKind::Item) break;
    if (setup.progress) setup.progress->busy_from(clock.now_steady());
    // A pipe has no buffer of ours to flush: a written line is with the child.
    if (const int error = write_all(fd, *next.item, setup, clock); error != 0) {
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
  }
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

#include "sidecar/stdin_writer.hpp"

#include "platform/process/spawner_thread.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace palisor::sidecar {
namespace {

// Writes every byte; answers the errno of a failure, 0 on success.
int write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      return wrote < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

void run_stdin_writer(int fd, Channel<std::string>::Receiver lines, const std::function<void()>& on_failure,
                      const DiagnosticSink& diagnostic) {
  process::ignore_broken_pipe_signal();
  for (;;) {
    auto next = lines.recv(clock::system_clock(), std::nullopt);
    if (next.kind != WaitKind::Item) break;
    // A pipe has no buffer of ours to flush: a written line is with the child.
    if (const int error = write_all(fd, *next.item); error != 0) {
      if (diagnostic) diagnostic(fmt::format("[sidecar] stdin write error: {}", std::strerror(error)));
      // The lines still queued go with the child, and the log says so.
      if (const std::size_t left = lines.discard_unclaimed(); left > 0 && diagnostic) {
        diagnostic(fmt::format("[sidecar] {} queued {} dropped with the child", left, left == 1 ? "line" : "lines"));
      }
      ::close(fd);
      fd = -1;
      { auto gone = std::move(lines); }  // later sends fail at once
      if (on_failure) on_failure();
      return;
    }
  }
  ::close(fd);
}

void spawn_stdin_writer(Runtime& runtime, int fd, Channel<std::string>::Receiver lines,
                        std::function<void()> on_failure, DiagnosticSink diagnostic) {
  auto shared = std::make_shared<Channel<std::string>::Receiver>(std::move(lines));
  auto task = [fd, shared, on_failure = std::move(on_failure), diagnostic = std::move(diagnostic)] {
    run_stdin_writer(fd, std::move(*shared), on_failure, diagnostic);
  };
  if (!runtime.spawn_blocking(task)) ::close(fd);
}

}  // namespace palisor::sidecar

// The handlers write the signal's number into a pipe (the one async-signal-safe hand-off); the
// watch thread reads it and calls back. The signals received live in the handler's own atomic set,
// so a repeat of one ends the process from the handler itself, whatever the program is doing.
#include "platform/process/termination_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace palisor::process {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_end{-1};  // the pipe's write end while a watch lives
std::atomic<unsigned> g_received{0};  // a bit for each signal received and not forgotten

extern "C" void on_termination_signal(int number) {
  const int saved = errno;
  const unsigned bit = 1u << number;
  if ((g_received.fetch_or(bit) & bit) != 0) {
    // The same signal again: it ends the process as it would without a watch. It is blocked
    // while this handler runs, so it is taken with the default disposition as the handler returns.
    ::signal(number, SIG_DFL);
    ::raise(number);
    errno = saved;
    return;
  }
  const int fd = g_write_end.load();
  const unsigned char byte = static_cast<unsigned char>(number);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void restore_defaults() {
  for (int number : kSignals) ::signal(number, SIG_DFL);
}

}  // namespace

struct TerminationSignalWatch::Impl {
  int read_end = -1;
  int write_end = -1;
  int stop_read = -1;  // the destructor's wake-up for the thread
  int stop_write = -1;
  std::function<void(int)> on_signal;
  std::thread thread;

  void watch() {
    for (;;) {
      pollfd fds[2] = {{read_end, POLLIN, 0}, {stop_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      unsigned char byte = 0;
      const ssize_t n = ::read(read_end, &byte, 1);
      if (n == 1 && on_signal) on_signal(byte);
      if (n <= 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }

  ~Impl() {
    for (int fd : {read_end, write_end, stop_read, stop_write}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TerminationSignalWatch::TerminationSignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TerminationSignalWatch> TerminationSignalWatch::start(std::function<void(int)> on_signal) {
  auto impl = std::make_unique<Impl>();
  int signal_pipe[2];
  int stop_pipe[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  impl->read_end = signal_pipe[0];
  impl->write_end = signal_pipe[1];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return nullptr;
  impl->stop_read = stop_pipe[0];
  impl->stop_write = stop_pipe[1];
  impl->on_signal = std::move(on_signal);
  g_received.store(0);
  g_write_end.store(impl->write_end);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) {
    if (::sigaction(number, &action, nullptr) != 0) {
      restore_defaults();
      g_write_end.store(-1);
      return nullptr;
    }
  }
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->watch(); });
  return std::make_unique<TerminationSignalWatch>(std::move(impl));
}

TerminationSignalWatch::~TerminationSignalWatch() {
  restore_defaults();
  g_write_end.store(-1);
  const char byte = 0;
  (void)!::write(impl_->stop_write, &byte, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TerminationSignalWatch::forget() { g_received.store(0); }

const char* termination_signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a termination signal";
  }
}

}  // namespace palisor::process

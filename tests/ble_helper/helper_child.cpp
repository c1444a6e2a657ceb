/*
 * Starts the helper program as a child process with its stdin, stdout and stderr on pipes, so a
 * test can write lines to it and read its output lines back. Both readers share one buffer: they
 * take a complete line from it first and read the pipe only when it holds none. Finishing drains
 * stdout, then stderr, then reaps the child and records its exit code. Input may come from a
 * background thread, which has to be joined before the object goes away.
 */
#include "helper_child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace palisor::testing {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

HelperChild::HelperChild(std::vector<std::string> extra_env) {
  std::vector<std::string> env_text;
  // An inherited value is dropped rather than overridden, because a lookup usually finds the first
  // of two entries with the same name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("PALISOR_BLE_SIM=") && !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) env_text.emplace_back(*entry);
  }
  // The machine's own system bus is never the helper's: a test names its private bus, or none.
  const bool names_bus = std::any_of(extra_env.begin(), extra_env.end(),
                                     [](const std::string& e) { return e.starts_with("DBUS_SYSTEM_BUS_ADDRESS="); });
  if (!names_bus) env_text.emplace_back("DBUS_SYSTEM_BUS_ADDRESS=" + std::string(kNoSystemBus));
  for (auto& extra : extra_env) env_text.push_back(std::move(extra));
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings. The null entry ends the list for posix_spawn.
  std::vector<char*> env;
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the test's own pipe ends out of the child; with a copy of its stdin's
  // write end, the helper would never see end of input. The dup2 copies on 0, 1 and 2 don't
  // inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // A delivery's event line is over a megabyte: a pipe that holds most of it lets the helper write
  // it in two steps rather than twenty (the system may refuse the size; the default then stays).
  (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* argv[] = {const_cast<char*>(PALISOR_BLE_HELPER_PATH), nullptr};
  const int rc = posix_spawn(&pid_, PALISOR_BLE_HELPER_PATH, &actions, nullptr, argv, env.data());
  // The child's ends are closed here next, or reads from out and err would never reach end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << PALISOR_BLE_HELPER_PATH;
    pid_ = -1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // the test writes into a helper that may have ended
}

HelperChild::~HelperChild() {
  close_input();
  close_output();
  if (pid_ > 0) finish();
  close_fd(err_);
}

// Writes on a thread so the test can read output meanwhile. An earlier writer must be joined
// first: assigning over a joinable std::thread terminates the program.
void HelperChild::write_input(std::string bytes, bool close_after) {
  close_after_write_ = close_after;
  input_writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the helper stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close_after) close_fd(in_);
  });
}

void HelperChild::write_line(const std::string& line) {
  const std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the helper stopped reading";
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HelperChild::close_input() {
  // Joined before closing, as the writer still uses in_.
  if (input_writer_.joinable()) input_writer_.join();
  close_fd(in_);
}

std::optional<std::string> HelperChild::take_buffered_line() {
  // With "ab" already scanned, reading "c\nde" resumes the search at 2, finds the newline at 3,
  // returns "abc" and keeps "de".
  if (const auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    scanned_ = 0;
    return line;
  }
  scanned_ = buffer_.size();  // a long line is scanned once, not again with every read
  return std::nullopt;
}

// The deadline is fixed once, so partial reads don't extend it. An unfinished line stays buffered
// for the next call.
std::optional<std::string> HelperChild::next_line_within(std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (std::optional<std::string> line = take_buffered_line()) return line;
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // Clamped at zero because a negative timeout makes poll wait forever.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> HelperChild::next_line() {
  for (;;) {
    if (std::optional<std::string> line = take_buffered_line()) return line;
    if (out_ < 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(out_);
      scanned_ = 0;
      // Text left without a final newline is handed out once as the last line.
      if (!buffer_.empty()) return std::exchange(buffer_, std::string());
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void HelperChild::close_output() { close_fd(out_); }

std::vector<std::string> HelperChild::finish() {
  std::vector<std::string> lines;
  while (auto line = next_line()) lines.push_back(std::move(*line));
  if (input_writer_.joinable() && close_after_write_) input_writer_.join();
  char chunk[4096];
  for (ssize_t n; err_ >= 0 && (n = ::read(err_, chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    error_text_.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
    // A child killed by signal 9 reports 137, as shells do.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  if (input_writer_.joinable()) {
    close_fd(in_);  // unblocks nothing further: the child is gone, so a pending write failed
    input_writer_.join();
  }
  return lines;
}

}  // namespace palisor::testing

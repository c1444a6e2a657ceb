#include "platform/process/child_process.hpp"

#include "platform/process/long_lived_child.hpp"
#include "platform/process/spawner_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace palisor::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for standard error lasts before the child's state is looked at again.
constexpr std::chrono::milliseconds kPollSlice{50};

// A descriptor closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

ChildError error_of(ChildError::Stage stage, int error_number) {
  return ChildError{stage, std::error_code(error_number, std::system_category()), std::strerror(error_number)};
}

// The kept end of standard error: the last `keep` bytes, trimmed in batches. A cut that lands
// inside a UTF-8 sequence drops that sequence's continuation bytes, so UTF-8 text stays UTF-8.
class Tail {
 public:
  explicit Tail(std::size_t keep) : keep_(keep) {}
  void add(const char* bytes, std::size_t count) {
    text_.append(bytes, count);
    if (text_.size() > 2 * keep_ + 4096) cut_to_keep();
  }
  std::string take() {
    cut_to_keep();
    return std::move(text_);
  }

 private:
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
  void cut_to_keep() {
    if (text_.size() <= keep_) return;
    std::size_t start = text_.size() - keep_;
    // A UTF-8 sequence has at most three continuation bytes; more is not UTF-8 and is kept.
    for (std::size_t dropped = 0; dropped < 3 && start < text_.size() && is_continuation(text_[start]); ++dropped) {
      ++start;
    }
    text_.erase(0, start);
  }

  std::size_t keep_;
  std::string text_;
};

// Reads what the pipe holds now; answers false once the pipe is at its end (or broken).
bool drain(int fd, Tail& tail) {
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      tail.add(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Whether the child has ended, without reaping it (so its id, and its group's, stay reserved).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for: let the reaping report it
  }
}

std::expected<int, int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

[[noreturn]] void exec_child(const char* program, char* const* argv, int in, int out, int err, int report,
                             pid_t parent) {
  // Only async-signal-safe calls from here on: the parent may have other threads.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the death signal was armed
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int error_number = errno;
    (void)!::write(report, &error_number, sizeof error_number);
    ::_exit(127);
  }
  // Every other descriptor (also one a library opened without O_CLOEXEC) closes at exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program, argv, environ);
  int error_number = errno;
  (void)!::write(report, &error_number, sizeof error_number);
  ::_exit(127);
}

// The children that run and have not been reaped, each the leader of its own process group: an id
// here is never reused while it is listed, so killing its group never reaches a stranger.
class RunningChildren {
 public:
  static RunningChildren& get() {
    static RunningChildren children;
    return children;
  }

  // Starts a child through `start` (which forks) and lists it, in one step against ending;
  // answers -1 with errno ECANCELED once the children have been ended.
  template <class Start>
  pid_t start_listed(Start&& start) {
    std::lock_guard lock(mutex_);
    if (ended_) {
      errno = ECANCELED;
      return -1;
    }
    const pid_t pid = start();
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Before the child is reaped.
  void unlist(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
  }

  void end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool ended_ = false;
};

}  // namespace

void end_all_children() {
  RunningChildren::get().end_all();
  end_long_lived_children();
}

std::expected<ChildOutcome, ChildError> run_child(const ChildRequest& request) {
  using Stage = ChildError::Stage;
  if (!request.program.is_absolute()) return std::unexpected(error_of(Stage::Start, ENOENT));

  // Everything the child needs is made before the fork: it must not allocate.
  const std::string program = request.program.string();
  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.get() < 0 || null_out.get() < 0) return std::unexpected(error_of(Stage::Start, errno));
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(error_of(Stage::Start, errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(error_of(Stage::Start, errno));
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int start_errno = 0;
  // Forked on the spawner thread, whose life the child's death signal follows.
  on_spawner_thread([&] {
    pid = RunningChildren::get().start_listed([&] {
      const pid_t forked = ::fork();
      if (forked == 0) {
        exec_child(program.c_str(), argv.data(), null_in.get(), null_out.get(), err_write.get(), report_write.get(),
                   parent);
      }
      if (forked > 0) ::setpgid(forked, forked);  // also from this side, so the group exists before any kill
      return forked;
    });
    start_errno = errno;
  });
  if (pid < 0) return std::unexpected(error_of(Stage::Start, start_errno));
  err_write.reset();
  report_write.reset();
  null_in.reset();
  null_out.reset();

  // The report pipe closes at a successful exec; an error number on it means the start failed.
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    RunningChildren::get().unlist(pid);
    (void)reap(pid);
    return std::unexpected(error_of(Stage::Start, start_error));
  }

  ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);
  Tail tail(request.stderr_keep);
  bool stderr_open = true;
  const Clock::time_point deadline = Clock::now() + request.time_limit;
  bool timed_out = false;
  for (;;) {
    if (has_ended(pid)) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    const auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd entry{err_read.get(), POLLIN, 0};
    const int ready = ::poll(&entry, stderr_open ? 1 : 0, wait_ms);
    if (ready > 0 && stderr_open) stderr_open = drain(err_read.get(), tail);
  }
  if (stderr_open) drain(err_read.get(), tail);
  // The whole group goes, also helpers the program left behind; the unreaped child holds the id.
  ::kill(-pid, SIGKILL);
  RunningChildren::get().unlist(pid);
  std::expected<int, int> status = reap(pid);
  if (!status) return std::unexpected(error_of(Stage::Wait, status.error()));

  ChildOutcome outcome;
  outcome.stderr_tail = tail.take();
  if (timed_out) {
    outcome.ending = ChildOutcome::Ending::TimedOut;
  } else if (WIFEXITED(*status)) {
    outcome.ending = ChildOutcome::Ending::Exited;
    outcome.exit_status = WEXITSTATUS(*status);
  } else {
    outcome.ending = ChildOutcome::Ending::Signalled;
    outcome.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  return outcome;
}

}  // namespace palisor::process

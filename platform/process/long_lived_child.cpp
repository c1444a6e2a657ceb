#include "platform/process/long_lived_child.hpp"

#include "platform/process/fd_wait.hpp"
#include "platform/process/spawner_thread.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace palisor::process {
namespace {

// The pidfd calls by number: the C library's declarations are not usable from C++ here.
int pidfd_open_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

}  // namespace

std::int32_t exit_code_of_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int status = WEXITSTATUS(wait_status);
    return status == 127 ? static_cast<std::int32_t>(0xC0000135u) : status;
  }
  if (WIFSIGNALED(wait_status)) {
    switch (const int signal = WTERMSIG(wait_status)) {
      case SIGSEGV:
      case SIGBUS:
        return static_cast<std::int32_t>(0xC0000005u);
      case SIGILL:
        return static_cast<std::int32_t>(0xC000001Du);
      case SIGABRT:
        return static_cast<std::int32_t>(0xC0000409u);
      default:
        return 128 + signal;
    }
  }
  return -1;
}

// What the child handle, the registry and a detached waiter share: the pidfd and, once reaped,
// the exit code. The pidfd stays open until the last holder goes.
struct LongLivedChild::Inner {
  std::mutex mutex;
  int pidfd = -1;
  long pid = -1;                     // the leader of the child's process group
  std::optional<std::int32_t> code;  // set once reaped
  bool kill_on_drop = false;

  ~Inner() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps without blocking; answers the code when the child has ended. What the child left in its
  // process group is killed first, while the unreaped leader still holds the group's id. Lock held.
  std::optional<std::int32_t> try_reap_locked() {
    if (code) return code;
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        break;
      }
      if (errno == EINTR) continue;
      return std::nullopt;  // ECHILD: reaped by someone else; the status is lost
    }
    if (info.si_pid == 0) return std::nullopt;
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) break;
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    int status = 0;
    if (info.si_code == CLD_EXITED) {
      status = (info.si_status & 0xff) << 8;
    } else {
      status = info.si_status & 0x7f;  // the wait-status form of a death by signal
    }
    code = exit_code_of_wait_status(status);
    return code;
  }

  // The leader through its pidfd, then its group: unreaped, the leader holds the group's id.
  bool kill_locked() {
    if (code) return false;
    const bool killed = pidfd_kill(pidfd) == 0;
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    return killed;
  }
};

namespace {

// The children not yet known to be reaped, for end_long_lived_children().
class LiveChildren {
 public:
  static LiveChildren& get() {
    static LiveChildren* children = new LiveChildren();
    return *children;
  }
  // Runs `start` (which forks and answers the new child's shared part) unless ending has begun.
  template <class Start>
  std::shared_ptr<LongLivedChild::Inner> start_listed(Start&& start) {
    std::lock_guard lock(mutex_);
    if (ended_) {
      errno = ECANCELED;
      return nullptr;
    }
    std::erase_if(children_, [](const std::weak_ptr<LongLivedChild::Inner>& weak) { return weak.expired(); });
    auto inner = start();
    if (inner) children_.push_back(inner);
    return inner;
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto& weak : children_) {
      if (auto inner = weak.lock()) {
        std::lock_guard child_lock(inner->mutex);
        inner->kill_locked();
      }
    }
  }

 private:
  std::mutex mutex_;
  // Weak: a child whose every handle is gone without a kill keeps running outside this list
  // only until the program ends, when its death signal ends it.
  std::vector<std::weak_ptr<LongLivedChild::Inner>> children_;
  bool ended_ = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor that landed on 0, 1 or 2 (this program was started with them closed) above
// them: the child's dup2 onto its standard streams would otherwise overwrite it, and an exec
// failure written to an overwritten report pipe would read as the program's own exit status.
bool clear_of_standard_streams(int& fd) {
  if (fd < 0 || fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

[[noreturn]] void exec_long_lived(const char* program, char* const* argv, char* const* envp, int in, int out,
                                  int err, int report, pid_t parent) {
  // Only async-signal-safe calls from here on.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)) {
    int error_number = errno;
    (void)!::write(report, &error_number, sizeof error_number);
    ::_exit(127);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program, argv, envp);
  int error_number = errno;
  (void)!::write(report, &error_number, sizeof error_number);
  ::_exit(127);
}

SpawnError spawn_error(int error_number) { return SpawnError{error_number, std::strerror(error_number)}; }

}  // namespace

LongLivedChild::LongLivedChild(std::shared_ptr<Inner> inner, long pid, int in, int out, int err)
    : inner_(std::move(inner)), pid_(pid), stdin_(in), stdout_(out), stderr_(err) {}

LongLivedChild::~LongLivedChild() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  std::lock_guard lock(inner_->mutex);
  if (inner_->kill_on_drop && !inner_->try_reap_locked()) inner_->kill_locked();
}

int LongLivedChild::take_stdin() { return std::exchange(stdin_, -1); }
int LongLivedChild::take_stdout() { return std::exchange(stdout_, -1); }
int LongLivedChild::take_stderr() { return std::exchange(stderr_, -1); }

std::optional<std::int32_t> LongLivedChild::try_wait() {
  std::lock_guard lock(inner_->mutex);
  return inner_->try_reap_locked();
}

std::optional<std::int32_t> LongLivedChild::wait(clock::Clock& clock, std::optional<clock::Duration> limit) {
  if (auto code = try_wait()) return code;
  // The pidfd becomes readable when the child ends; it stays open while inner_ lives. After a
  // time-out the look below still catches a child that ended at that moment.
  (void)wait_readable(inner_->pidfd, clock, limit);
  return try_wait();
}

bool LongLivedChild::kill() {
  std::lock_guard lock(inner_->mutex);
  return inner_->kill_locked();
}

EndSignal LongLivedChild::end_signal() const {
  return EndSignal(::fcntl(inner_->pidfd, F_DUPFD_CLOEXEC, 3));
}

EndSignal& EndSignal::operator=(EndSignal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EndSignal::~EndSignal() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<LongLivedChild>, SpawnError> spawn_long_lived(const LongLivedRequest& request) {
  if (!request.program.is_absolute()) return std::unexpected(spawn_error(ENOENT));

  // Everything the child needs is made before the fork.
  const std::string program = request.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<std::string> env_words;
  std::string added;
  if (request.env) {
    added = request.env->first + "=" + request.env->second;
    const std::string prefix = request.env->first + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) env_words.emplace_back(*entry);
    }
    env_words.push_back(added);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env_words.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& word : env_words) envp.push_back(word.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1}, report_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(spawn_error(error_number));
  }
  auto close_all = [&] {
    for (int* pair : {in_pipe, out_pipe, err_pipe, report_pipe}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  report_pipe[0] = report_pipe[1] = -1;
  if ((request.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    close_all();
    return std::unexpected(spawn_error(error_number));
  }
  for (int* pair : {in_pipe, out_pipe, err_pipe, report_pipe}) {
    if (!clear_of_standard_streams(pair[0]) || !clear_of_standard_streams(pair[1])) {
      const int error_number = errno;
      close_all();
      return std::unexpected(spawn_error(error_number));
    }
  }

  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  std::shared_ptr<LongLivedChild::Inner> inner;
  on_spawner_thread([&] {
    inner = LiveChildren::get().start_listed([&]() -> std::shared_ptr<LongLivedChild::Inner> {
      pid = ::fork();
      if (pid == 0) {
        exec_long_lived(program.c_str(), argv.data(), envp.data(), in_pipe[0], out_pipe[1],
                        request.pipe_stderr ? err_pipe[1] : -1, report_pipe[1], parent);
      }
      if (pid < 0) {
        fork_error = errno;
        return nullptr;
      }
      ::setpgid(pid, pid);
      auto made = std::make_shared<LongLivedChild::Inner>();
      made->pidfd = pidfd_open_of(pid);
      made->pid = pid;
      made->kill_on_drop = request.kill_on_drop;
      if (made->pidfd < 0) {
        // Without a pidfd the child cannot be waited for safely: end it now.
        fork_error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return nullptr;
      }
      return made;
    });
    if (!inner && fork_error == 0) fork_error = errno;
  });
  if (!inner) {
    close_all();
    return std::unexpected(spawn_error(fork_error));
  }
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report_pipe[1]);

  // The report pipe closes at a successful exec; an error number on it means the start failed.
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report_pipe[0], &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  close_fd(report_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    {
      std::lock_guard lock(inner->mutex);
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(inner->pidfd), &info, WEXITED);
      inner->code = 127;
    }
    close_all();
    return std::unexpected(spawn_error(start_error));
  }
  return std::make_unique<LongLivedChild>(std::move(inner), pid, in_pipe[1], out_pipe[0], err_pipe[0]);
}

void end_long_lived_children() { LiveChildren::get().end_all(); }

}  // namespace palisor::process

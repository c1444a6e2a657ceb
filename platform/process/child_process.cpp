#include "platform/process/child_process.hpp"

#include "platform/clock/clock.hpp"
#include "platform/process/fd_wait.hpp"
#include "platform/process/long_lived_child.hpp"
#include "platform/process/pipe_fill.hpp"
#include "platform/process/process_liveness.hpp"
#include "platform/process/spawner_thread.hpp"
#include "platform/sysinfo/memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

extern char** environ;

namespace palisor::process {
namespace {

using Clock = std::chrono::steady_clock;

// The pidfd call by number: the C library's declaration is not usable from C++ here.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A descriptor closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

// Reads what the pipe holds now into `take` (bytes, count); answers false once the pipe is at its
// end (or broken), or when `take` answers false (it wants no more).
template <class Take>
bool drain(int fd, Take&& take) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (!take(buffer, static_cast<std::size_t>(got))) return false;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::expected<std::pair<int, rusage>, int> reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  for (;;) {
    if (::wait4(pid, &status, 0, &usage) == pid) return std::pair{status, usage};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// What the child sets up between the fork and the exec, all made before the fork.
struct ChildSetup {
  const char* program;
  char* const* argv;
  int in, out, err, report;
  const int* passed;  // descriptors to become 3, 4, …
  int passed_count;
  const ChildLimits* limits;
  const char* oom_score_adj;  // its decimal text, when the limits set it
  std::size_t oom_score_adj_size;
  pid_t parent;
};

[[noreturn]] void fail_start(int report) {
  int error_number = errno;
  (void)!::write(report, &error_number, sizeof error_number);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildSetup& setup) {
  // Only async-signal-safe calls from here on: the parent may have other threads.
  // Every descriptor the child uses is first moved above the places it fills (0, 1, 2 and the
  // passed ones), so that none is overwritten before it is used: the report pipe above all, whose
  // loss would turn an exec failure into the exit status 127. A parent started with its standard
  // streams closed gets its pipes on 0, 1 or 2.
  const int first_free = 3 + setup.passed_count;
  const int report = ::fcntl(setup.report, F_DUPFD_CLOEXEC, first_free);
  if (report < 0) ::_exit(127);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != setup.parent) ::_exit(127);  // the parent went before the death signal was armed
  if (setup.limits->address_space_bytes) {
    const rlimit bound{*setup.limits->address_space_bytes, *setup.limits->address_space_bytes};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) fail_start(report);
  }
  if (setup.limits->cpu_seconds) {
    const rlimit bound{*setup.limits->cpu_seconds, *setup.limits->cpu_seconds + 1u};
    if (::setrlimit(RLIMIT_CPU, &bound) != 0) fail_start(report);
  }
  if (setup.oom_score_adj != nullptr) {
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj < 0 || ::write(adj, setup.oom_score_adj, setup.oom_score_adj_size) !=
                       static_cast<ssize_t>(setup.oom_score_adj_size)) {
      fail_start(report);
    }
    ::close(adj);
  }
  const int in = ::fcntl(setup.in, F_DUPFD_CLOEXEC, first_free);
  const int out = ::fcntl(setup.out, F_DUPFD_CLOEXEC, first_free);
  const int err = ::fcntl(setup.err, F_DUPFD_CLOEXEC, first_free);
  if (in < 0 || out < 0 || err < 0) fail_start(report);
  int moved[16];
  for (int i = 0; i < setup.passed_count; ++i) {
    moved[i] = ::fcntl(setup.passed[i], F_DUPFD_CLOEXEC, first_free);
    if (moved[i] < 0) fail_start(report);
  }
  // dup2 leaves each descriptor at its place open across the exec.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail_start(report);
  for (int i = 0; i < setup.passed_count; ++i) {
    if (::dup2(moved[i], 3 + i) < 0) fail_start(report);
  }
  // Every other descriptor (also one a library opened without O_CLOEXEC) closes at exec.
  ::close_range(static_cast<unsigned>(first_free), ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(setup.program, setup.argv, environ);
  fail_start(report);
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

// What a started child holds until it is waited for: its id, its end signal and the parent's ends
// of its pipes. Ending it unwaited ends its group and reaps it.
struct StartedChild::State {
  pid_t pid = -1;
  Fd pidfd, in_write, out_read, err_read;
  // Of a child started ahead: the reading end of its ready pipe until it has said it is ready,
  // and a reading end of its input kept to see whether it has begun to read it.
  Fd ready_read, input_watch;
  bool said_ready = false;
  std::size_t stderr_keep = 0;
  std::optional<std::size_t> output_limit;
  std::optional<std::uint64_t> resident_limit;
  std::chrono::milliseconds sampling{4};
  bool ended = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!ended) (void)end();
  }

  // Ends the child's whole group and reaps it; the unreaped child holds the id until then.
  std::expected<std::pair<int, rusage>, int> end() {
    ended = true;
    ::kill(-pid, SIGKILL);
    RunningChildren::get().unlist(pid);
    return reap(pid);
  }
};

StartedChild::StartedChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedChild::StartedChild(StartedChild&&) noexcept = default;
StartedChild& StartedChild::operator=(StartedChild&&) noexcept = default;
StartedChild::~StartedChild() = default;

long StartedChild::pid() const { return state_ ? state_->pid : -1; }

bool StartedChild::has_ended() const {
  if (!state_ || state_->ended) return true;
  pollfd entry{state_->pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

bool StartedChild::is_stopped() const { return state_ && !state_->ended && process_stopped(state_->pid); }

bool StartedChild::wait_ready(std::chrono::milliseconds limit) {
  if (!state_ || state_->ended) return false;
  State& state = *state_;
  clock::Clock& clock = clock::system_clock();
  const clock::SteadyTime deadline = clock.now_steady() + limit;
  bool timed_out = false;
  while (!state.said_ready && state.ready_read.get() >= 0) {
    // Its byte is read before its end is looked at: a child that said it and ended said it.
    char byte = 0;
    const ssize_t got = ::read(state.ready_read.get(), &byte, 1);
    if (got > 0) {
      state.said_ready = true;
      break;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno != EAGAIN) {
      state.ready_read.reset();  // closed without a word
      break;
    }
    const clock::SteadyTime now = clock.now_steady();
    if (timed_out || now >= deadline) break;
    const FdReady waited =
        process::wait_ready(state.ready_read.get(), FdDirection::Read, state.pidfd.get(), clock, deadline - now);
    if (waited == FdReady::Ended) break;  // it ended without a word
    // Ready: its byte or its pipe's end is read next. Timed out: one more read, for a byte that
    // came as the limit passed.
    timed_out = waited == FdReady::TimedOut;
  }
  if (state.said_ready) state.ready_read.reset();
  return state.said_ready;
}

std::expected<StartedChild, ChildError> start_child(const ChildRequest& request) {
  using Stage = ChildError::Stage;
  if (!request.program.is_absolute()) return std::unexpected(error_of(Stage::Start, ENOENT));
  if (request.passed_fds.size() + (request.started_ahead ? 1 : 0) > 16) {
    return std::unexpected(error_of(Stage::Start, EMFILE));
  }
  ignore_broken_pipe_signal();

  // Everything the child needs is made before the fork: it must not allocate.
  const std::string program = request.program.string();
  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Standard input and output: a pipe when bytes go in or come out, else /dev/null.
  auto open_pipe = [](Fd& read_end, Fd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return true;
  };
  Fd in_read, in_write, out_read, out_write;
  if (request.input) {
    if (!open_pipe(in_read, in_write)) return std::unexpected(error_of(Stage::Start, errno));
  } else {
    in_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (request.output_limit) {
    if (!open_pipe(out_read, out_write)) return std::unexpected(error_of(Stage::Start, errno));
  } else {
    out_write = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  if (in_read.get() < 0 || out_write.get() < 0) return std::unexpected(error_of(Stage::Start, errno));
  Fd err_read, err_write, report_read, report_write;
  if (!open_pipe(err_read, err_write) || !open_pipe(report_read, report_write)) {
    return std::unexpected(error_of(Stage::Start, errno));
  }
  // A child started ahead says on a pipe of its own that it is ready, after the passed descriptors;
  // a reading end of its input is kept to see whether it has begun to read.
  std::vector<int> passed = request.passed_fds;
  Fd ready_read, ready_write, input_watch;
  if (request.started_ahead) {
    if (!open_pipe(ready_read, ready_write)) return std::unexpected(error_of(Stage::Start, errno));
    passed.push_back(ready_write.get());
    if (in_read.get() >= 0 && request.input) {
      input_watch = Fd(::fcntl(in_read.get(), F_DUPFD_CLOEXEC, 0));
      if (input_watch.get() < 0) return std::unexpected(error_of(Stage::Start, errno));
    }
  }
  const std::string oom_score_adj =
      request.limits.oom_score_adj ? std::to_string(*request.limits.oom_score_adj) : std::string();
  const ChildSetup setup{program.c_str(),
                         argv.data(),
                         in_read.get(),
                         out_write.get(),
                         err_write.get(),
                         report_write.get(),
                         passed.data(),
                         static_cast<int>(passed.size()),
                         &request.limits,
                         request.limits.oom_score_adj ? oom_score_adj.c_str() : nullptr,
                         oom_score_adj.size(),
                         ::getpid()};

  auto state = std::make_unique<StartedChild::State>();
  state->ended = true;  // nothing to end until the fork has made the child
  int start_errno = 0;
  // Forked on the spawner thread, whose life the child's death signal follows.
  on_spawner_thread([&] {
    state->pid = RunningChildren::get().start_listed([&] {
      const pid_t forked = ::fork();
      if (forked == 0) exec_child(setup);
      if (forked > 0) ::setpgid(forked, forked);  // also from this side, so the group exists before any kill
      return forked;
    });
    start_errno = errno;
    // The child is not reaped before it is waited for or ended, so its id names it here.
    if (state->pid > 0) state->pidfd = Fd(open_pidfd(state->pid));
  });
  if (state->pid < 0) return std::unexpected(error_of(Stage::Start, start_errno));
  // From here on the child is ended with its state: at a failed start, and when the state is
  // dropped unwaited.
  state->ended = false;
  err_write.reset();
  report_write.reset();
  ready_write.reset();
  in_read.reset();
  out_write.reset();
  if (state->pidfd.get() < 0) return std::unexpected(error_of(Stage::Start, errno));

  // The report pipe closes at a successful exec; an error number on it means the start failed.
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof start_error)) return std::unexpected(error_of(Stage::Start, start_error));

  set_nonblocking(err_read.get());
  if (out_read.get() >= 0) set_nonblocking(out_read.get());
  if (in_write.get() >= 0) set_nonblocking(in_write.get());
  state->in_write = std::move(in_write);
  state->out_read = std::move(out_read);
  state->err_read = std::move(err_read);
  if (ready_read.get() >= 0) set_nonblocking(ready_read.get());
  state->ready_read = std::move(ready_read);
  state->input_watch = std::move(input_watch);
  state->stderr_keep = request.stderr_keep;
  state->output_limit = request.output_limit;
  state->resident_limit = request.limits.resident_bytes;
  state->sampling = request.limits.resident_sampling;
  return StartedChild(std::move(state));
}

std::expected<ChildOutcome, ChildError> wait_child(StartedChild child, std::span<const std::string_view> input,
                                                   std::chrono::milliseconds time_limit,
                                                   std::optional<std::chrono::milliseconds> take_limit) {
  using Stage = ChildError::Stage;
  StartedChild::State& state = *child.state_;
  const pid_t pid = state.pid;
  Fd& in_write = state.in_write;
  Fd& out_read = state.out_read;
  Fd& err_read = state.err_read;
  Tail tail(state.stderr_keep);
  ChildOutcome outcome;
  const std::size_t output_limit = state.output_limit.value_or(0);
  auto take_stderr = [&](const char* bytes, std::size_t count) {
    tail.add(bytes, count);
    return true;
  };
  auto take_output = [&](const char* bytes, std::size_t count) {
    if (count > output_limit - outcome.output.size()) {
      outcome.output_overflow = true;
      return false;
    }
    outcome.output.insert(outcome.output.end(), bytes, bytes + count);
    return true;
  };
  // The pieces still to write, the first one's written part dropped as it goes.
  std::vector<std::string_view> pieces;
  for (std::string_view piece : input) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::size_t piece = 0;
  if (pieces.empty()) in_write.reset();  // at once at its end

  const Clock::time_point deadline = Clock::now() + time_limit;
  // Until a child started ahead has read some of its input: what was written, against what its
  // pipe still holds.
  Fd& input_watch = state.input_watch;
  if (!take_limit || pieces.empty()) input_watch.reset();
  const Clock::time_point take_deadline = Clock::now() + take_limit.value_or(std::chrono::milliseconds(0));
  std::size_t written = 0;
  bool untaken = false;
  const std::optional<std::uint64_t> resident_limit = state.resident_limit;
  const auto sampling = std::max(state.sampling, std::chrono::milliseconds(1));
  Clock::time_point next_sample = Clock::now();
  std::uint64_t sampled_peak = 0;
  bool timed_out = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (resident_limit && now >= next_sample) {
      // The child's own resident set; gone (ended, not yet reaped): nothing to read.
      const std::uint64_t resident = sysinfo::process_resident_bytes(static_cast<std::uint32_t>(pid)).value_or(0);
      sampled_peak = std::max(sampled_peak, resident);
      if (resident > *resident_limit) {
        outcome.resident_exceeded = true;
        break;
      }
      next_sample = now + sampling;
    }
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    if (input_watch.get() >= 0) {
      const std::optional<std::size_t> held = pipe_fill(input_watch.get());
      if (!held || *held < written) {
        input_watch.reset();  // it reads (or the pipe cannot tell: it is not ended for that)
      } else if (now >= take_deadline) {
        untaken = true;
        break;
      }
    }
    Clock::time_point wake = resident_limit ? std::min(deadline, next_sample) : deadline;
    if (input_watch.get() >= 0) wake = std::min(wake, std::max(take_deadline, now + std::chrono::milliseconds(1)));
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd entries[4];
    nfds_t count = 0;
    entries[count++] = pollfd{state.pidfd.get(), POLLIN, 0};
    if (err_read.get() >= 0) entries[count++] = pollfd{err_read.get(), POLLIN, 0};
    if (out_read.get() >= 0) entries[count++] = pollfd{out_read.get(), POLLIN, 0};
    if (in_write.get() >= 0) entries[count++] = pollfd{in_write.get(), POLLOUT, 0};
    const int ready = ::poll(entries, count, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (entries[0].revents != 0) break;  // the child has ended
    for (nfds_t i = 1; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      const int fd = entries[i].fd;
      if (fd == err_read.get() && !drain(fd, take_stderr)) err_read.reset();
      if (fd == out_read.get() && !drain(fd, take_output)) out_read.reset();
      if (fd == in_write.get()) {
        std::string_view& at = pieces[piece];
        const ssize_t put = ::write(fd, at.data(), std::min<std::size_t>(at.size(), 1 << 20));
        if (put > 0) {
          at.remove_prefix(static_cast<std::size_t>(put));
          written += static_cast<std::size_t>(put);
        }
        if (at.empty()) ++piece;
        // Written whole, or the child closed its end: no more input.
        if (piece == pieces.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) in_write.reset();
      }
    }
    if (outcome.output_overflow) break;
  }
  // What the pipes hold now; a descendant still holding them open is ended with the group.
  if (err_read.get() >= 0) drain(err_read.get(), take_stderr);
  if (out_read.get() >= 0 && !outcome.output_overflow) drain(out_read.get(), take_output);
  // The whole group goes, also helpers the program left behind; the unreaped child holds the id.
  auto reaped = state.end();
  if (!reaped) return std::unexpected(error_of(Stage::Wait, reaped.error()));
  const auto& [status, usage] = *reaped;

  outcome.stderr_tail = tail.take();
  outcome.peak_resident_bytes = std::max(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, sampled_peak);
  outcome.cpu_time = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  if (untaken) {
    outcome.ending = ChildOutcome::Ending::Untaken;
  } else if (timed_out) {
    outcome.ending = ChildOutcome::Ending::TimedOut;
  } else if (outcome.resident_exceeded) {
    outcome.ending = ChildOutcome::Ending::Signalled;
    outcome.signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    outcome.ending = ChildOutcome::Ending::Exited;
    outcome.exit_status = WEXITSTATUS(status);
  } else {
    outcome.ending = ChildOutcome::Ending::Signalled;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

std::expected<ChildOutcome, ChildError> run_child(const ChildRequest& request) {
  auto started = start_child(request);
  if (!started) return std::unexpected(std::move(started.error()));
  const std::string_view input = request.input.value_or(std::string_view());
  return wait_child(std::move(*started), std::span(&input, 1), request.time_limit);
}

}  // namespace palisor::process

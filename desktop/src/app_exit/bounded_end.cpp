#include "app_exit/bounded_end.hpp"

#include "app_exit/exit_coordinator.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace palisor::app_exit {
namespace {

std::atomic<void (*)()> g_last_step{nullptr};

// Runs the step on a thread of its own and waits for it at most kLastStepBound: a step that hangs
// in the file system (a destination that went away) is left behind with the process. Without a
// thread (or the memory for one) the step is left out: the next start does what it would have.
void run_bounded(const std::function<void()>& step) noexcept {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<Done> done;
  try {
    done = std::make_shared<Done>();
    std::thread([step, done] {
      try {
        step();
      } catch (...) {
      }
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (...) {
    return;
  }
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, kLastStepBound, [&] { return done->done; });
}

}  // namespace

void set_last_step(void (*step)()) { g_last_step.store(step); }

void start_again(char** argv) {
  // The same program with the same arguments; every descriptor of this run is close-on-exec, so
  // the locks pass to the new image. Input read but not acted on is dropped with this image.
  std::fflush(nullptr);
  // An installed update restarts as the new version.
  const auto program = restart_program();
  ::execv(program ? program->c_str() : "/proc/self/exe", argv);
  std::fprintf(stderr, "[palisor] the program could not start again: %s\n", std::strerror(errno));
}

void end_now(const EndChoice& end, char** argv) {
  if (auto step = g_last_step.exchange(nullptr)) run_bounded(step);
  if (end.restart) start_again(argv);
  std::fflush(nullptr);
  ::_exit(end.restart ? kRestartFailedCode : end.code);
}

EndGuard::EndGuard(clock::Clock& clock, char** argv) : clock_(clock), argv_(argv), thread_([this] { watch(); }) {}

EndGuard::~EndGuard() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EndGuard::arm() {
  {
    std::lock_guard lock(mutex_);
    if (armed_at_) return;
    armed_at_ = clock_.now_steady();
  }
  changed_.notify_all();
}

void EndGuard::disarm() {
  {
    std::lock_guard lock(mutex_);
    armed_at_.reset();
  }
  changed_.notify_all();
}

void EndGuard::choose(const EndChoice& end) {
  std::lock_guard lock(mutex_);
  end_ = end;
}

void EndGuard::name_running_jobs(std::function<std::vector<std::string>()> running) {
  std::lock_guard lock(mutex_);
  running_ = std::move(running);
}

void EndGuard::before_forced_end(std::function<void(const EndChoice&)> step) {
  std::lock_guard lock(mutex_);
  before_end_ = std::move(step);
}

clock::Duration EndGuard::left() const {
  std::lock_guard lock(mutex_);
  if (!armed_at_) return kEndBound;
  return std::max<clock::Duration>(clock::Duration::zero(), kEndBound - (clock_.now_steady() - *armed_at_));
}

void EndGuard::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return done_ || armed_at_.has_value(); });
    if (done_) return;
    while (!done_ && armed_at_ && clock_.now_steady() < *armed_at_ + kHardEnd) {
      changed_.wait_for(lock, *armed_at_ + kHardEnd - clock_.now_steady());
    }
    if (done_) return;
    if (armed_at_) break;  // else the exit was refused: wait for the next one
  }
  const EndChoice end = end_;
  const std::vector<std::string> running = running_ ? running_() : std::vector<std::string>{};
  const std::function<void(const EndChoice&)> before_end = before_end_;
  lock.unlock();
  // What the end the main thread did not reach would have done first (the holder's note).
  if (before_end) run_bounded([before_end, end] { before_end(end); });
  // The record says what held the end, as the run sequence's own record at its bound does.
  const std::string jobs =
      running.empty() ? std::string()
                      : fmt::format("; {} still running: {}", running.size() == 1 ? "one job" : fmt::format("{} jobs", running.size()),
                                    fmt::join(running, "; "));
  logging::warn("palisor_lib", "[app] the program {} at its bound of {} ms with its main thread still busy{}",
                end.restart ? "starts again" : "ends", kHardEnd.count(), jobs);
  end_now(end, argv_);
}

}  // namespace palisor::app_exit

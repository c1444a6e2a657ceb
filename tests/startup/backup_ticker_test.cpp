// The automatic-backup ticker on the manual clock: no beat before 60 s, then one beat 1800 s after
// the previous beat ended, beats on the blocking pool, a long beat pushing the next one back, and
// a beat that panics followed by the next one as usual.
#include "startup/backup_ticker.hpp"

#include "core/panic.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace palisor::startup {
namespace {

using namespace std::chrono_literals;

// Records when each beat began and ended on the clock; beat 2 takes 5 minutes, beat 3 panics.
class Beats {
 public:
  explicit Beats(clock::ManualClock& clock) : clock_(clock) {}

  void beat() {
    const auto began = clock_.now_steady() - origin_;
    int number;
    {
      std::lock_guard lock(mutex_);
      number = static_cast<int>(begun_.size()) + 1;
      begun_.push_back(began);
      threads_.push_back(std::this_thread::get_id());
    }
    if (number == 2) clock_.sleep_for(5min);
    {
      // Held until the test lets this beat end, so the test sees the timer as fired meanwhile.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_ >= static_cast<std::size_t>(number); });
    }
    finish();
    if (number == 3) palisor::panic("the backup failed inside");
  }

  // Lets the beats up to number `count` end.
  void release(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      released_ = count;
    }
    changed_.notify_all();
  }
  // Blocks until `count` beats have ended; answers their start times after the ticker started.
  std::vector<clock::Duration> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ >= count; });
    return begun_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }

  clock::ManualClock& clock_;
  const clock::SteadyTime origin_ = clock_.now_steady();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<clock::Duration> begun_;
  std::vector<std::thread::id> threads_;
  std::size_t ended_ = 0;
  std::size_t released_ = 0;
};

TEST(BackupTickerTest, BeatsFollowTheFirstDelayThenTheGapAfterEachEnd) {
  set_panic_hook([](const PanicInfo&) {});  // the third beat's panic is expected
  clock::ManualClock clock;
  Beats beats(clock);
  Runtime runtime(clock, RuntimeOptions{1, 1});
  struct ReleaseAll {  // a test that stops early must not leave a beat waiting for the runtime's end
    Beats& beats;
    ~ReleaseAll() { beats.release(SIZE_MAX); }
  } release_all{beats};
  start_backup_ticker(runtime, [&beats] { beats.beat(); });  // the handle is dropped, as the program does

  clock.advance(59s);
  EXPECT_EQ(clock.pending_timers(), 1u);  // still waiting for the first beat
  clock.advance(1s);
  ASSERT_EQ(clock.pending_timers(), 0u);  // the first beat is under way
  beats.release(1);
  EXPECT_EQ(beats.wait_for(1), (std::vector<clock::Duration>{60s}));

  clock.wait_for_timers(1);
  clock.advance(1800s);  // beat 2 starts and sleeps for its 5 minutes
  ASSERT_EQ(clock.pending_timers(), 0u);
  clock.wait_for_sleepers(1);
  clock.advance(5min);
  beats.release(2);
  beats.wait_for(2);
  clock.wait_for_timers(1);
  clock.advance(1799s);
  EXPECT_EQ(clock.pending_timers(), 1u);  // 35 minutes after beat 2 began, not 30
  clock.advance(1s);                      // beat 3, which panics
  ASSERT_EQ(clock.pending_timers(), 0u);
  beats.release(3);
  beats.wait_for(3);
  clock.wait_for_timers(1);  // the ticker goes on
  clock.advance(1800s);
  ASSERT_EQ(clock.pending_timers(), 0u);
  beats.release(4);

  const std::vector<clock::Duration> begun = beats.wait_for(4);
  EXPECT_EQ(begun, (std::vector<clock::Duration>{60s, 1860s, 3960s, 5760s}));
  for (const auto& thread : beats.threads()) EXPECT_NE(thread, std::this_thread::get_id());
  runtime.shutdown();
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace palisor::startup

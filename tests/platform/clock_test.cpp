// ManualClock (time under the test's control) and one smoke check of the real clock.
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace palisor::clock {
namespace {

using namespace std::chrono_literals;

// Drives ManualClock through its callbacks, sleepers and wall time, then checks SystemClock once
// against real time. Manual time moves when a test calls advance or, with auto-advance on, when it
// sleeps; callbacks that came due have run by the time that call returns, so results are checked
// straight after it. A test with a sleeping thread must first wait until the thread has reached
// its sleep, and only then advance.
TEST(ManualClock, CallbacksFireInTimeOrderWhenDue) {
  ManualClock clock;
  const SteadyTime start = clock.now_steady();
  std::vector<std::string> fired;
  clock.call_after(86400s, [&] { fired.push_back("day"); });
  clock.call_after(3s, [&] { fired.push_back("3s-a"); });
  clock.call_after(3s, [&] { fired.push_back("3s-b"); });
  clock.call_after(600s, [&] {
    fired.push_back("600s");
    EXPECT_EQ(clock.now_steady() - start, 600s);  // time stands at the callback's due time
    // The clock must accept a new callback from inside a running one. Its delay counts from the
    // callback's due time, so it falls at 601 s, still within the same advance.
    clock.call_after(1s, [&] { fired.push_back("601s"); });
  });

  clock.advance(2s);
  EXPECT_TRUE(fired.empty());
  clock.advance(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"3s-a", "3s-b"}));
  // 2 + 1 + 86397 = 86400 s, so this one step passes 600 s and 601 s and ends exactly when "day"
  // is due. A callback due at the very end fires, and "day" comes last although it was registered
  // first.
  clock.advance(86397s);
  EXPECT_EQ(fired, (std::vector<std::string>{"3s-a", "3s-b", "600s", "601s", "day"}));
  EXPECT_EQ(clock.now_steady() - start, 86400s);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, CancelledCallbacksNeverFire) {
  ManualClock clock;
  bool fired = false;
  TimerHandle h = clock.call_after(5s, [&] { fired = true; });
  EXPECT_TRUE(h.pending());
  EXPECT_TRUE(h.cancel());
  // Only the cancel that really stopped the callback returns true.
  EXPECT_FALSE(h.cancel());
  EXPECT_FALSE(h.pending());
  clock.advance(10s);
  EXPECT_FALSE(fired);
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanJump) {
  ManualClock clock;
  EXPECT_EQ(clock.now_utc(), ManualClock::default_start());
  clock.advance(90s);
  EXPECT_EQ(clock.now_utc(), ManualClock::default_start() + 90s);
  const SteadyTime steady = clock.now_steady();
  // Setting the wall time back a day leaves steady time alone, so timers and sleeps measured on it
  // are not disturbed.
  clock.set_utc(ManualClock::default_start() - 24h);
  EXPECT_EQ(clock.now_utc(), ManualClock::default_start() - 24h);
  EXPECT_EQ(clock.now_steady(), steady);
}

TEST(ManualClock, AdvanceWakesASleeper) {
  ManualClock clock;
  const SteadyTime start = clock.now_steady();
  std::thread sleeper([&] { clock.sleep_for(300ms); });
  // Without this wait, the advances could run before the thread sleeps; its 300 ms would then
  // start from the later time and join would hang.
  clock.wait_for_sleepers(1);
  clock.advance(299ms);
  clock.advance(1ms);
  sleeper.join();  // returns only because the clock reached 300 ms
  EXPECT_EQ(clock.now_steady() - start, 300ms);
}

// A hand-over that never comes (a thread that never reaches its sleep, a timer never asked for)
// ends the test with what was missing once the real-time bound has passed, instead of hanging.
TEST(ManualClockDeathTest, AHandOverThatNeverComesEndsWithWhatWasMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualClock clock;
        clock.set_hand_over_bound(100ms);
        clock.wait_for_sleepers(1);
      },
      "ManualClock: 1 threads were awaited in sleep_for and only 0 came within 100 ms of real time");
  // The second callback is cancelled at once and does not count as pending, hence 1 of 2 in the
  // message.
  EXPECT_DEATH(
      {
        ManualClock clock;
        clock.set_hand_over_bound(100ms);
        clock.call_after(1s, [] {});
        clock.call_after(1s, [] {}).cancel();
        clock.wait_for_timers(2);
      },
      "ManualClock: 2 pending callbacks were awaited and only 1 came within 100 ms of real time");
}

TEST(ManualClock, AutoAdvanceLetsSleepsPassAtOnce) {
  ManualClock clock;
  clock.set_auto_advance(true);
  const SteadyTime start = clock.now_steady();
  int fired = 0;
  clock.call_after(1s, [&] { ++fired; });
  // Ten sleeps of 300 ms make 3 s; the fourth, from 900 to 1200 ms, crosses the callback's 1 s.
  for (int i = 0; i < 10; ++i) clock.sleep_for(300ms);
  EXPECT_EQ(clock.now_steady() - start, 3s);
  EXPECT_EQ(fired, 1);
}

TEST(SystemClock, RealTimerFiresAndCancels) {
  SystemClock clock;
  std::promise<void> fired;
  const SteadyTime before = clock.now_steady();
  clock.call_after(5ms, [&] { fired.set_value(); });
  bool late_fired = false;
  clock.call_after(1h, [&] { late_fired = true; }).cancel();
  fired.get_future().get();
  // Only a lower bound is checked, since a real timer may fire late.
  EXPECT_GE(clock.now_steady() - before, 5ms);
  EXPECT_FALSE(late_fired);
}

}  // namespace
}  // namespace palisor::clock

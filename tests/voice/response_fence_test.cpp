// The response fence on the manual clock: callers let in one at a time in the order they asked,
// each refused at its own deadline, a full line and a passed deadline refused at once, the bound
// kept exactly by callers on many threads; and, with the stand-in voice program answering
// nothing, requests waiting for it hold no thread of the blocking pool and each ends with its own
// time-out's text.
#include "voice/response_fence.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

// An answer given through a callback from any thread, awaited with a bound.
class Answer {
 public:
  Answer() : promise_(std::make_shared<std::promise<std::string>>()), future_(promise_->get_future().share()) {}
  void give(std::string text) const { promise_->set_value(std::move(text)); }
  template <class Outcome>
  std::function<void(Outcome)> as_callback() const {
    return [promise = promise_](Outcome outcome) {
      promise->set_value(outcome ? std::string("answered") : text_of(std::move(outcome.error())));
    };
  }
  bool given() const { return future_.wait_for(0s) == std::future_status::ready; }
  std::string text() const {
    if (future_.wait_for(60s) != std::future_status::ready) return "never answered";
    return future_.get();
  }

 private:
  static std::string text_of(std::string text) { return text; }
  static std::string text_of(PreloadError error) { return std::move(error.text); }
  std::shared_ptr<std::promise<std::string>> promise_;
  std::shared_future<std::string> future_;
};

std::string refusal_name(FenceRefusal refusal) {
  switch (refusal) {
    case FenceRefusal::TimedOut: return "timed out";
    case FenceRefusal::LineFull: return "line full";
    case FenceRefusal::NoThread: return "no thread";
    case FenceRefusal::Stopping: return "stopping";
  }
  return "?";
}

TEST(ResponseFenceTest, CallersComeInTurnEachRefusedAtItsOwnDeadlineOrAtOnceWhenLateOrPastTheBound) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  clock::ManualClock& clock = world.manual_clock();
  ResponseFence& fence = world.voice().fence;
  const clock::SteadyTime now = clock.now_steady();
  auto held = world.take_fence(now);  // free: taken even though its deadline is now
  ASSERT_TRUE(held);

  std::mutex mutex;
  std::vector<std::size_t> let_in;
  std::vector<Answer> answers(kFenceWaitersBound + 2);
  // The bound's worth of callers; those at odd places give up 10 s from now, the rest wait on.
  for (std::size_t i = 0; i < kFenceWaitersBound; ++i) {
    const Answer answer = answers[i];
    fence.enter(
        world.runtime(), now + (i % 2 == 1 ? 10s : 1h),
        [&, i, answer](ResponseFence::Hold held) {
          {
            const ResponseFence::Hold let_go = std::move(held);  // before the answer
            std::lock_guard lock(mutex);
            let_in.push_back(i);
          }
          answer.give("let in");
        },
        [answer](FenceRefusal refusal) { answer.give(refusal_name(refusal)); });
  }
  EXPECT_EQ(fence.waiting(), kFenceWaitersBound);
  const Answer& over = answers[kFenceWaitersBound];
  fence.enter(world.runtime(), now + 1h, [](ResponseFence::Hold) {}, [over](FenceRefusal r) { over.give(refusal_name(r)); });
  EXPECT_EQ(over.text(), "line full");
  EXPECT_EQ(fence_refusal_text(FenceRefusal::LineFull), "Voice sidecar busy: 64 requests already wait for the response fence");

  clock.wait_for_timers(kFenceWaitersBound);
  clock.advance(10s);
  for (std::size_t i = 1; i < kFenceWaitersBound; i += 2) EXPECT_EQ(answers[i].text(), "timed out") << i;
  EXPECT_EQ(fence.waiting(), kFenceWaitersBound / 2);
  const Answer& late = answers[kFenceWaitersBound + 1];
  fence.enter(world.runtime(), clock.now_steady(), [](ResponseFence::Hold) {},
              [late](FenceRefusal r) { late.give(refusal_name(r)); });
  EXPECT_EQ(late.text(), "timed out");

  held.reset();  // each exchange lets go at once: the next comes in
  for (std::size_t i = 0; i < kFenceWaitersBound; i += 2) EXPECT_EQ(answers[i].text(), "let in") << i;
  std::vector<std::size_t> in_order;
  for (std::size_t i = 0; i < kFenceWaitersBound; i += 2) in_order.push_back(i);
  std::lock_guard lock(mutex);
  EXPECT_EQ(let_in, in_order);
  EXPECT_TRUE(world.take_fence_now()) << "free once the last has let go";
}

// Callers from many threads at once, the fence held and one place left in its line: one of them
// waits, every other one is refused as the line is full, and those waiting are each let in once
// the fence is let go. Round after round, so that their calls interleave in many ways.
TEST(ResponseFenceTest, CallersFromManyThreadsAtOnceNeverWaitPastTheBound) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  ResponseFence& fence = world.voice().fence;
  const clock::SteadyTime later = world.manual_clock().now_steady() + 1h;
  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    auto held = world.take_fence_now();
    ASSERT_TRUE(held);
    std::atomic<std::size_t> let_in{0};
    std::atomic<std::size_t> line_full{0};
    std::atomic<std::size_t> other_refusals{0};
    const Answer all_let_in;
    const auto enter = [&] {
      fence.enter(
          world.runtime(), later,
          [&](ResponseFence::Hold hold) {
            { const ResponseFence::Hold let_go = std::move(hold); }
            if (++let_in == kFenceWaitersBound) all_let_in.give("all let in");
          },
          [&](FenceRefusal refusal) { ++(refusal == FenceRefusal::LineFull ? line_full : other_refusals); });
    };
    for (std::size_t i = 0; i + 1 < kFenceWaitersBound; ++i) enter();
    std::latch go(kThreads);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        enter();
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(fence.waiting(), kFenceWaitersBound) << "round " << round;
    EXPECT_EQ(line_full, kThreads - 1) << "round " << round;
    EXPECT_EQ(other_refusals, 0u) << "round " << round;

    held.reset();
    ASSERT_EQ(all_let_in.text(), "all let in") << "round " << round;
  }
  EXPECT_TRUE(world.take_fence_now()) << "free once the last has let go";
}

// The blocking pool has one thread. A preload holds the fence waiting on a program that answers
// nothing; 31 short transcriptions, each with its own budget, wait behind it. A job queued on the
// pool after them all runs at once, and each request answers when its own budget has passed.
TEST(ResponseFenceTest, RequestsWaitingOnASilentProgramHoldNoBlockingThreadAndEachEndsAtItsOwnDeadline) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual, RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  VoiceWorld::scenario("hello\nserve");  // greets, then answers no request
  clock::ManualClock& clock = world.manual_clock();
  Runtime& runtime = world.runtime();
  const clock::SteadyTime start = clock.now_steady();
  constexpr int kWaiting = 31;

  Answer preload;
  ASSERT_TRUE(runtime.spawn_blocking([&world, start, preload] {
    voice_sidecar_invoke(world.voice_state(), world.runtime_ptr(), "/models", start + 55s, preload.as_callback<PreloadOutcome>());
  }));
  ASSERT_TRUE(world.wait_for_requests(1));
  clock.wait_for_timers(1);  // the preload's reply wait

  std::vector<Answer> short_ones(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    const ShortRequestLimits limits{30s, std::chrono::seconds(10 + i)};
    ASSERT_TRUE(runtime.spawn_blocking([&world, limits, answer = short_ones[i]] {
      voice_invoke_with_respawn(world.voice_state(), world.runtime_ptr(), world.folder() / "clip.wav", "/models", limits,
                                answer.as_callback<ShortOutcome>());
    }));
  }
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn_blocking([&ran] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the blocking pool is held";

  clock.wait_for_timers(1 + kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    clock.advance(i == 0 ? 10s : 1s);
    EXPECT_EQ(short_ones[i].text(),
              "Voice transcription timed out (" + std::to_string(10 + i) + "s) waiting for the response fence");
    if (i + 1 < kWaiting) {
      EXPECT_FALSE(short_ones[i + 1].given()) << "answered before its own deadline: " << i + 1;
    }
  }
  EXPECT_FALSE(preload.given());
  clock.advance(start + 45s - clock.now_steady());
  EXPECT_EQ(preload.text(), "Voice model preload timed out — sidecar may be hung");
  EXPECT_EQ(world.requests().size(), 1u) << "only the preload reached the program";
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(0)));
}

}  // namespace
}  // namespace palisor::voice

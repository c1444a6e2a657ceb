// The resident voice program against the stand-in over real pipes: one child for concurrent
// preloads, the reply limits on the manual clock, the replies and failures of a preload with the
// state they leave, every way a start fails with no process left, and the stderr log levels.
#include "capture_sink.hpp"
#include "child_io/child_thread.hpp"
#include "core/child_log_rate.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sidecar/cpu_floor.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

constexpr const char* kPreloadLine = R"({"type":"preload","model_dir":"/models","model_size":"small.en"})";
constexpr const char* kTimedOut = "Voice model preload timed out — sidecar may be hung";

std::expected<std::uint64_t, std::string> preload(VoiceWorld& world, clock::Duration within = 30s) {
  return world.preload(world.clock().now_steady() + within);
}

TEST(VoiceSidecarTest, TwoPreloadsAtOnceStartOneChildAndEachSendsItsPreload) {
  VoiceWorld world;
  VoiceWorld::scenario("hello\non preload sleep 50\non preload ready 812\nserve");
  auto first = std::async(std::launch::async, [&] { return preload(world); });
  auto second = std::async(std::launch::async, [&] { return preload(world); });
  EXPECT_EQ(first.get(), 812u);
  EXPECT_EQ(second.get(), 812u);
  EXPECT_EQ(world.started().size(), 1u);
  EXPECT_EQ(world.requests(), (std::vector<std::string>{kPreloadLine, kPreloadLine}));
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar:palisor-audio] protocol v3 ok"));
}

TEST(VoiceSidecarTest, TheReplyWaitEndsAtTheCallersDeadlineOrFortyFiveSecondsAfterSending) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  VoiceWorld::scenario("hello\nserve");  // answers no preload
  clock::ManualClock& clock = world.manual_clock();

  // A deadline 10 s away: the wait ends there, not at the limit.
  auto near = std::async(std::launch::async, [&] { return preload(world, 10s); });
  ASSERT_TRUE(world.wait_for_requests(1));
  clock.wait_for_timers(1);
  clock.advance(10s);
  EXPECT_EQ(near.get(), std::unexpected(std::string(kTimedOut)));
  EXPECT_TRUE(world.resident_slots_empty());
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(0)));

  // A deadline 60 s away: still waiting at 44 s, killed at 45 s; the next preload starts afresh.
  std::atomic<bool> done{false};
  auto far = std::async(std::launch::async, [&] {
    auto result = preload(world, 60s);
    done = true;
    return result;
  });
  ASSERT_TRUE(world.wait_for_requests(2));
  clock.wait_for_timers(1);
  clock.advance(44s);
  clock.wait_for_timers(1);
  EXPECT_FALSE(done.load());
  clock.advance(1s);
  EXPECT_EQ(far.get(), std::unexpected(std::string(kTimedOut)));
  ASSERT_EQ(world.started().size(), 2u);
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(1)));
}

TEST(VoiceSidecarTest, AnErrorReplyFailsThePreloadAndKeepsTheChild) {
  VoiceWorld world;
  VoiceWorld::scenario("hello\non preload out not json\non preload out {\"type\":\"pong\"}\n"
                       "on preload error model missing\nserve");
  EXPECT_EQ(preload(world), std::unexpected(std::string("Preload failed: model missing")));
  EXPECT_EQ(preload(world), std::unexpected(std::string("Preload failed: model missing")));
  EXPECT_EQ(world.started().size(), 1u);
  EXPECT_EQ(world.requests().size(), 2u);
  EXPECT_FALSE(world.resident_slots_empty());
}

TEST(VoiceSidecarTest, AChildThatExitsDuringThePreloadLeavesTheSlotsEmpty) {
  VoiceWorld world;
  VoiceWorld::scenario("hello\non preload exit 0\nserve");
  EXPECT_EQ(preload(world), std::unexpected(std::string("Voice sidecar closed unexpectedly")));
  EXPECT_TRUE(world.resident_slots_empty());
  // Terminating with nothing held succeeds.
  auto fence = world.take_fence_now();
  ASSERT_TRUE(fence);
  EXPECT_TRUE(terminate_voice_sidecar(world.voice(), *fence, world.clock()));
}

TEST(VoiceSidecarTest, AClosedStdinQueueEndsTheChildSoTheNextPreloadStartsAfresh) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  clock::ManualClock& clock = world.manual_clock();
  // The child stops reading once it has answered its first preload: the ping that ends the
  // exchange meets the closed pipe, and no pong comes.
  VoiceWorld::scenario("linger\nhello\non preload close_stdin\non preload ready 5\nserve");
  auto first = std::async(std::launch::async, [&] { return preload(world); });
  // Under the voice program's own tag and name, not the inference program's.
  ASSERT_TRUE(world.wait_for_diagnostic("[audio_sidecar] stdin write error: "));
  ASSERT_TRUE(world.wait_for_diagnostic("[audio_sidecar] 1 line lost with palisor-audio: being written type=Some(\"ping\")"));
  clock.wait_for_timers(1);  // the pong's wait
  clock.advance(kBarrierLimit);
  EXPECT_EQ(first.get(), 5u) << "the answer in hand stands";
  EXPECT_TRUE(world.resident_slots_empty());
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(0)));
  auto second = std::async(std::launch::async, [&] { return preload(world); });
  const auto pings_lost = [&world] {
    std::size_t lost = 0;
    for (const std::string& line : world.diagnostics()) lost += line.find("being written type=Some(\"ping\")") != std::string::npos ? 1 : 0;
    return lost;
  };
  for (int i = 0; i < 3000 && pings_lost() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pings_lost(), 2u) << "the fresh child's ping met its closed pipe";
  clock.wait_for_timers(1);
  clock.advance(kBarrierLimit);
  EXPECT_EQ(second.get(), 5u);
  EXPECT_EQ(world.started().size(), 2u);
}

struct StartCase {
  const char* name;
  const char* scenario;
  const char* logged;  // the program's own text, in the log only; nullptr: the start succeeds
  const char* text = kVoiceStartFailure.data();  // the answer
};

TEST(VoiceSidecarTest, EveryStartFailureHasItsTextAndLeavesNoProcess) {
  const StartCase cases[] = {
      {"blank lines", "blank\nblank\nhello\non preload ready 1\nserve", nullptr},
      {"v2", "hello 2", "[sidecar:palisor-audio] protocol version mismatch — host expects 3, sidecar reports 2. "
                        "Reinstall required."},
      {"259", "hello 259", "[sidecar:palisor-audio] protocol version mismatch — host expects 3, sidecar reports "
                           "259. Reinstall required."},
      {"error line", "out {\"type\":\"error\",\"message\":\"no GPU driver\"}", "[sidecar:palisor-audio] no GPU driver"},
      {"not hello", "out {\"type\":\"pong\"}",
       "[sidecar:palisor-audio] expected hello, got: pong — binary may be outdated. Reinstall required."},
      {"exit 0", "exit 0",
       "[sidecar:palisor-audio] no handshake received — binary may be outdated. Reinstall required."},
      {"exit 3", "exit 3", "[sidecar:palisor-audio] exited during startup (exit status 0x00000003)",
       "The voice engine couldn't start: exited during startup (exit status 0x00000003)."},
      {"SIGILL", "signal ILL",
       "[sidecar:palisor-audio] the processor doesn't support an instruction this program needs (0xC000001D)",
       sidecar::kFloorText.data()},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld world;
    palisor::testing::ScopedCapture capture;
    VoiceWorld::scenario(c.scenario);
    auto result = preload(world);
    if (c.logged == nullptr) {
      EXPECT_EQ(result, 1u);
      continue;
    }
    EXPECT_EQ(result, std::unexpected(std::string(c.text)));
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kAudioSidecarTarget),
              std::vector<std::string>{std::string("[audio_sidecar] palisor-audio did not start: ") + c.logged});
    EXPECT_TRUE(world.resident_slots_empty());
    ASSERT_EQ(world.started().size(), 1u);
    EXPECT_TRUE(palisor::testing::process_ended(world.started()[0]));
  }
}

TEST(VoiceSidecarTest, ASilentProgramTimesOutAfterFiveSecondsAndAnAbandonedStartIsKilled) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  VoiceWorld::scenario("");  // never greets
  clock::ManualClock& clock = world.manual_clock();

  auto silent = std::async(std::launch::async, [&] { return preload(world, 30s); });
  ASSERT_TRUE(world.wait_for_started(1));
  clock.wait_for_timers(2);  // the start's deadline and the hello's limit
  clock.advance(5s);
  EXPECT_EQ(silent.get(), std::unexpected(std::string(kVoiceStartFailure)));
  ASSERT_EQ(world.started().size(), 1u);
  EXPECT_TRUE(palisor::testing::process_ended(world.started()[0]));

  auto abandoned = std::async(std::launch::async, [&] { return preload(world, 1s); });
  ASSERT_TRUE(world.wait_for_started(2));
  clock.wait_for_timers(2);
  clock.advance(1s);
  EXPECT_EQ(abandoned.get(), std::unexpected(std::string("Voice sidecar invocation timed out while starting the sidecar")));
  EXPECT_TRUE(world.resident_slots_empty());
  ASSERT_EQ(world.started().size(), 2u);
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started()[1]));
}

bool all_missing(std::string_view) { return true; }

TEST(VoiceSidecarTest, NoProgramOrAWeakProcessorFailsBeforeAnythingStarts) {
  VoiceWorld world;
  palisor::testing::TempDir empty;
  world.voice().settings.program_folder = empty.path();
  EXPECT_EQ(preload(world), std::unexpected("Audio sidecar binary not found at: " + (empty / "palisor-audio").string()));
  world.voice().settings.feature_missing = all_missing;
  EXPECT_EQ(preload(world), std::unexpected(std::string(sidecar::kFloorText)));
  EXPECT_TRUE(world.started().empty());
  EXPECT_TRUE(world.resident_slots_empty());
}

// Each line enters the log as the program wrote it (only the "\r" before its line feed left out),
// at its level, cut to 4 KiB, bad UTF-8 as U+FFFD.
TEST(VoiceSidecarTest, StderrLinesAreLoggedAsWrittenAtTheirLevelsAndCutToFourKiB) {
  palisor::testing::ScopedCapture capture;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "[gpu] x\n[gpu]whisper on Vulkan device\n[gpu\n  loading model \r\n\xFF\rend\r\r\n" +
                           std::string(5000, 'y') + "\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  child_io::run_stderr_reader(fds[0], voice_stderr_sink(clock::system_clock()));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor-audio"), (std::vector<std::string>{"[gpu] x"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor-audio"),
            (std::vector<std::string>{"[gpu]whisper on Vulkan device", "[gpu", "  loading model ",
                                      "\xEF\xBF\xBD\rend\r", std::string(4096, 'y')}));
}

// The lines of one start pass a rate of their own: 100 lines in 10 s of the clock, the rest
// counted and reported once with the next window's first line, and at the end of the stream.
TEST(VoiceSidecarTest, StderrLinesPassARateAndTheRestAreCounted) {
  palisor::testing::ScopedCapture capture;
  clock::ManualClock clock;
  const child_io::StderrSink sink = voice_stderr_sink(clock);
  for (int i = 0; i < 130; ++i) sink.line(child_io::StderrLine{.text = "line " + std::to_string(i)});
  clock.advance(kChildLogWindow);
  sink.line(child_io::StderrLine{.text = "later"});
  for (int i = 0; i < 120; ++i) sink.line(child_io::StderrLine{.text = "more"});
  sink.ended();
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor-audio");
  EXPECT_EQ(warnings, (std::vector<std::string>{"30 lines left out (more than 100 lines or 64 KiB in 10 s)",
                                                "21 lines left out (more than 100 lines or 64 KiB in 10 s)"}));
  const auto infos = capture.sink().messages(logging::Level::Info, "palisor-audio");
  ASSERT_EQ(infos.size(), 200u);
  EXPECT_EQ(infos[99], "line 99");
  EXPECT_EQ(infos[100], "later");
}

}  // namespace
}  // namespace palisor::voice

namespace palisor::voice {
namespace {

// The program lets go of its runtime (and the clock it shares) while an exchange still runs on
// the fence's lane: the exchange keeps both until it has answered, then lets them go.
TEST(VoiceSidecarTest, AnExchangeSharesTheRuntimeAndItsClockUntilItHasAnswered) {
  auto manual = std::make_shared<clock::ManualClock>();
  auto runtime = std::make_shared<Runtime>(std::shared_ptr<clock::Clock>(manual), RuntimeOptions{2, 2});
  const std::weak_ptr<Runtime> runtime_seen = runtime;
  const std::weak_ptr<clock::ManualClock> clock_seen = manual;
  auto state = std::make_shared<VoiceSidecarState>();
  auto starting = std::make_shared<std::promise<void>>();
  auto let_go = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = let_go->get_future().share();
  // A start that holds the exchange on the lane until the test lets it go.
  state->start = [starting, released] {
    return [starting, released](const VoiceStartArgs&) -> VoiceStartResult {
      starting->set_value();
      released.wait();
      return std::unexpected(std::string("the start was let go"));
    };
  };
  std::promise<PreloadOutcome> answered;
  voice_sidecar_invoke(state, runtime, "/models", manual->now_steady() + 30s,
                       [&answered](PreloadOutcome outcome) { answered.set_value(std::move(outcome)); });
  ASSERT_EQ(starting->get_future().wait_for(30s), std::future_status::ready);
  manual.reset();
  runtime.reset();
  EXPECT_FALSE(runtime_seen.expired()) << "the exchange shares the runtime";
  EXPECT_FALSE(clock_seen.expired()) << "and, through it, the clock it waits on";
  let_go->set_value();
  auto outcome = answered.get_future();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::unexpected(PreloadError{PreloadFailure::Other, "the start was let go"}));
  ASSERT_TRUE(child_io::wait_for_child_threads(30s));
  EXPECT_TRUE(runtime_seen.expired()) << "the last share went with the lane's thread";
  EXPECT_TRUE(clock_seen.expired());
}

}  // namespace
}  // namespace palisor::voice

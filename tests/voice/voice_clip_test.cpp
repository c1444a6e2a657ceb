// Short transcriptions with respawn against the stand-in voice program: the reply read past stray
// lines, the load time filled in, the blank-audio rule, children that close after each request
// (with a failed load first), silence, endless progress, a late answer and a pong that does not
// come on the manual clock, the program's stop in its own words, and the fence free after every
// way out.
#include "counting_clock.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

constexpr const char* kReady = "hello\non preload ready 1200\n";

std::expected<ShortTranscription, std::string> transcribe(VoiceWorld& world, const std::filesystem::path& audio,
                                                          ShortRequestLimits limits = voice_clip_limits()) {
  return world.transcribe(audio, limits);
}
std::expected<ShortTranscription, std::string> transcribe(VoiceWorld& world) {
  return transcribe(world, world.folder() / "clip.wav");
}

bool fence_free(VoiceWorld& world) { return world.take_fence_now().has_value(); }

std::vector<std::string> voice_clip_lines(const VoiceWorld& world) {
  std::vector<std::string> lines;
  for (auto& line : world.diagnostics()) {
    if (line.starts_with("[voice_clip]")) lines.push_back(line);
  }
  return lines;
}

std::string reply_with(const std::string& members) {
  return "on transcribe_short out {\"type\":\"short_transcript\"," + members + "}\n";
}

TEST(VoiceInvokeWithRespawnTest, StartsTheChildSkipsStrayLinesAndAnswersTheTranscript) {
  VoiceWorld world;
  palisor::testing::write_float_wav(world.folder() / "clip.wav", 16000, 16000);
  VoiceWorld::scenario(std::string(kReady) +
                       "on transcribe_short out stray log line\n"
                       "on transcribe_short out {\"type\":\"progress\",\"chunks_done\":1,\"chunks_total\":2}\n"
                       "on transcribe_short out {\"type\":\"pong\"}\n"
                       "on transcribe_short short\nserve");
  auto first = transcribe(world);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (ShortTranscription{"wav 16000 Hz 1 ch 32-bit float 16000 frames", 1200, 1, 1, 2, "stand-in"}));
  EXPECT_TRUE(fence_free(world));
  // The child runs on: the next request loads nothing, and the reply's null stays.
  auto second = transcribe(world);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->model_load_ms, std::nullopt);
  EXPECT_EQ(world.started().size(), 1u);
  const std::string audio = (world.folder() / "clip.wav").string();
  const std::string request =
      R"({"type":"transcribe_short","audio_path":")" + audio + R"(","model_dir":"/models","model_size":"small.en"})";
  EXPECT_EQ(world.requests(),
            (std::vector<std::string>{R"({"type":"preload","model_dir":"/models","model_size":"small.en"})", request,
                                      request}));
  EXPECT_TRUE(voice_clip_lines(world).empty());
}

TEST(VoiceInvokeWithRespawnTest, TheLoadTimeOfThisRequestStandsInForAMissingOrZeroFigure) {
  struct Case {
    const char* reply_figure;  // the reply's "model_load_ms" member, or empty for none
    std::optional<std::uint64_t> loading, running;
  };
  const Case cases[] = {{",\"model_load_ms\":0", 1200, 0}, {",\"model_load_ms\":7", 7, 7}, {"", 1200, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply_figure);
    VoiceWorld world;
    VoiceWorld::scenario(std::string(kReady) + reply_with(std::string("\"text\":\"hi\",\"duration_sec\":1") + c.reply_figure) +
                         "serve");
    auto loading = transcribe(world);
    auto running = transcribe(world);
    ASSERT_TRUE(loading && running);
    EXPECT_EQ(loading->model_load_ms, c.loading);
    EXPECT_EQ(running->model_load_ms, c.running);
  }
}

TEST(VoiceInvokeWithRespawnTest, BlankTextsAndErrorRepliesFailAndLeaveTheChildRunning) {
  struct Case {
    const char* reply;  // the line after "out "
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {R"({"type":"short_transcript","text":" \t hello  there \u3000\n","duration_sec":1})", "hello  there"},
      {R"({"type":"short_transcript","text":"","duration_sec":1})", std::unexpected(std::string(kBlankAudio))},
      {R"({"type":"short_transcript","text":" \u2003 ","duration_sec":1})", std::unexpected(std::string(kBlankAudio))},
      {R"({"type":"short_transcript","text":"[BLANK_AUDIO]","duration_sec":1})", std::unexpected(std::string(kBlankAudio))},
      {R"({"type":"short_transcript","text":"  [MUSIC]  ","duration_sec":1})", std::unexpected(std::string(kBlankAudio))},
      {R"({"type":"short_transcript","text":"[]","duration_sec":1})", std::unexpected(std::string(kBlankAudio))},
      {R"({"type":"short_transcript","text":"[a] words [b]","duration_sec":1})", "[a] words [b]"},
      {R"({"type":"short_transcript","text":"[","duration_sec":1})", "["},
      {R"({"type":"short_transcript","text":"[a]]","duration_sec":1})", "[a]]"},
      {R"({"type":"error","message":"bad audio"})", std::unexpected(std::string("Transcription failed: bad audio"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    VoiceWorld world;
    VoiceWorld::scenario(std::string(kReady) + "on transcribe_short out " + c.reply + "\nserve");
    auto result = transcribe(world);
    if (c.result) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, *c.result);
    } else {
      EXPECT_EQ(result, std::unexpected(c.result.error()));
    }
    EXPECT_TRUE(fence_free(world));
    EXPECT_FALSE(world.resident_slots_empty()) << "the child runs on";
  }
}

TEST(VoiceInvokeWithRespawnTest, LimitsOfTheTwoCallers) {
  EXPECT_EQ(voice_clip_limits().reply_limit, clock::Duration(30s));
  EXPECT_EQ(voice_clip_limits().budget, clock::Duration(55s));
  const std::pair<double, clock::Duration> cases[] = {
      {0, 30s}, {100, 55s}, {305, 106250ms}, {400, 106250ms}, {-1, 30s}};
  for (const auto& [seconds, both] : cases) {
    const ShortRequestLimits limits = dictation_limits(std::chrono::duration<double>(seconds));
    EXPECT_EQ(limits.reply_limit, both) << seconds;
    EXPECT_EQ(limits.budget, both) << seconds;
  }
}

TEST(VoiceInvokeWithRespawnTest, ChildrenThatCloseAfterEachRequestUseUpTheThreeAttempts) {
  struct Case {
    const char* name;
    const char* first_start;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"three closes", "",
       {"[voice_clip] sidecar closed — respawning (attempt 1)", "[voice_clip] sidecar closed — respawning (attempt 2)"}},
      {"a failed load, then two closes", "start 1 exit 3\n",
       {"[voice_clip] preload failed (The voice engine couldn't start: exited during startup (exit status "
        "0x00000003).) — retrying (attempt 1)",
        "[voice_clip] sidecar closed — respawning (attempt 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld world;
    VoiceWorld::scenario(std::string(c.first_start) + kReady + "on transcribe_short exit 0\nserve");
    EXPECT_EQ(transcribe(world), std::unexpected(std::string("Voice sidecar closed unexpectedly after retries")));
    EXPECT_EQ(voice_clip_lines(world), c.lines);
    EXPECT_EQ(world.started().size(), 3u);
    EXPECT_TRUE(world.resident_slots_empty());
    for (pid_t pid : world.started()) EXPECT_TRUE(palisor::testing::wait_until_ended(pid));
  }
}

// A world on the counting clock whose child already runs (loaded by a preload of its own), so
// the next timer set is the request's first wait.
class CountedWorld {
 public:
  explicit CountedWorld(const std::string& scenario) : world(clock) {
    VoiceWorld::scenario(scenario);
    EXPECT_EQ(world.preload(clock.now_steady() + 30s), 1200u);
    base = clock.set.load();
    pid = world.started().at(0);
  }
  palisor::testing::CountingClock clock;
  VoiceWorld world;
  int base = 0;
  pid_t pid = 0;
};

TEST(VoiceInvokeWithRespawnTest, ASilentChildIsEndedAtTheReplyLimit) {
  CountedWorld counted(std::string(kReady) + "serve");
  auto request = std::async(std::launch::async, [&] { return transcribe(counted.world); });
  counted.clock.wait_for_set(counted.base + 1);
  counted.clock.manual.advance(29s);
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  counted.clock.manual.advance(1s);
  EXPECT_EQ(request.get(), std::unexpected(std::string("Voice transcription timed out (30s) — sidecar may be hung")));
  EXPECT_TRUE(palisor::testing::wait_until_ended(counted.pid));
  EXPECT_TRUE(counted.world.resident_slots_empty());
}

TEST(VoiceInvokeWithRespawnTest, ProgressEveryTenSecondsRunsIntoTheBudget) {
  CountedWorld counted(std::string(kReady) + "on transcribe_short progress_per_usr1 9\nserve");
  auto request = std::async(std::launch::async, [&] { return transcribe(counted.world); });
  for (int wait = 1; wait <= 5; ++wait) {
    counted.clock.wait_for_set(counted.base + wait);
    counted.clock.manual.advance(10s);
    ::kill(counted.pid, SIGUSR1);
  }
  counted.clock.wait_for_set(counted.base + 6);  // at 50 s: 5 s of the budget left
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout) << "each line renews the reply limit";
  counted.clock.manual.advance(5s);
  EXPECT_EQ(request.get(), std::unexpected(std::string("Voice transcription timed out (55s) — sidecar may be hung")));
  EXPECT_TRUE(palisor::testing::wait_until_ended(counted.pid));
  EXPECT_TRUE(fence_free(counted.world));
}

TEST(VoiceInvokeWithRespawnTest, AFenceHeldPastTheBudgetFailsAndLeavesTheChild) {
  CountedWorld counted(std::string(kReady) + "serve");
  auto held = counted.world.take_fence_now();
  ASSERT_TRUE(held);
  auto request = std::async(std::launch::async, [&] { return transcribe(counted.world); });
  counted.clock.wait_for_set(counted.base + 1);
  // The fence's wait may set its timer after the first one the request sets: the budget is moved
  // past until the request has given up (held as the fence is, nothing else can end it).
  do {
    counted.clock.manual.advance(55s);
  } while (request.wait_for(10ms) == std::future_status::timeout);
  EXPECT_EQ(request.get(),
            std::unexpected(std::string("Voice transcription timed out (55s) waiting for the response fence")));
  held.reset();
  EXPECT_FALSE(counted.world.resident_slots_empty());
  EXPECT_EQ(counted.world.requests().size(), 1u) << "only the preload was sent";
}

// A first dictation answered only after its 30 s: ended at its time-out, its child with it, so the
// answer it would have had reaches none of the dictations that follow; each of them gets its own
// transcript from the next start.
TEST(VoiceInvokeWithRespawnTest, AnAnswerPastTheTimeOutReachesNoLaterDictation) {
  CountedWorld counted(std::string(kReady) + "start 1 on transcribe_short after 31000 short\n"
                                             "start 2 on transcribe_short short\nserve");
  VoiceWorld& world = counted.world;
  const auto clip = [&world](int id) {
    const std::filesystem::path path = world.folder() / ("clip" + std::to_string(id) + ".wav");
    palisor::testing::write_float_wav(path, 16000, 8000 + 1600 * id);
    return path;
  };
  const ShortRequestLimits limits = dictation_limits(std::chrono::duration<double>(0));
  auto first = std::async(std::launch::async, [&] { return transcribe(world, clip(1), limits); });
  counted.clock.wait_for_set(counted.base + 1);  // the reply's wait
  counted.clock.manual.advance(30s);
  EXPECT_EQ(first.get(), std::unexpected(std::string("Voice transcription timed out (30s) — sidecar may be hung")));
  EXPECT_TRUE(palisor::testing::wait_until_ended(counted.pid));

  std::vector<std::future<ShortOutcome>> later;
  for (int id = 2; id <= 6; ++id) {
    later.push_back(std::async(std::launch::async, [&, path = clip(id)] { return transcribe(world, path, limits); }));
  }
  for (int id = 2; id <= 6; ++id) {
    SCOPED_TRACE(id);
    auto answer = later[static_cast<std::size_t>(id - 2)].get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->text.ends_with(" " + std::to_string(8000 + 1600 * id) + " frames")) << answer->text;
  }
  EXPECT_EQ(world.started().size(), 2u);
}

// The pong that ends an exchange is awaited only as long as the request's own budget lasts: an
// answer that comes 2 s before the end of it is handed on at its end, the program that never
// pongs ended, not 5 s later.
TEST(VoiceInvokeWithRespawnTest, TheWaitForThePongEndsWithTheBudget) {
  // The program answers, then reads nothing more for ten minutes: the ping waits unread.
  CountedWorld counted(std::string(kReady) + "on transcribe_short short\non transcribe_short sleep 600000\nserve");
  palisor::testing::write_float_wav(counted.world.folder() / "clip.wav", 16000, 16000);
  auto held = counted.world.take_fence_now();
  ASSERT_TRUE(held);
  auto request = std::async(std::launch::async, [&] { return transcribe(counted.world); });
  counted.clock.wait_for_set(counted.base + 1);  // in line for the fence, with its 55 s
  counted.clock.manual.advance(53s);
  held.reset();
  counted.clock.wait_for_set(counted.base + 3);  // the reply's wait, then the pong's
  counted.clock.manual.advance(2s);
  const bool answered = request.wait_for(clock::ManualClock::kHandOverBound) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the pong was awaited past the budget";
  if (!answered) counted.clock.manual.advance(kBarrierLimit);
  auto answer = request.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "wav 16000 Hz 1 ch 32-bit float 16000 frames") << "the answer in hand stands";
  EXPECT_TRUE(palisor::testing::wait_until_ended(counted.pid));
  EXPECT_TRUE(counted.world.resident_slots_empty());
}

// A request that the program's stop finds waiting for the fence, in its transcription's turn or
// its model's load, is told the program is ending, and no further attempt is made.
TEST(VoiceInvokeWithRespawnTest, TheProgramsStopIsAnsweredInItsWordsAndNoAttemptFollows) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "the child runs" : "no child yet");
    VoiceWorld world;
    VoiceWorld::scenario(std::string(kReady) + "serve");
    if (running) {
      ASSERT_EQ(world.preload(world.clock().now_steady() + 30s), 1200u);
    }
    auto held = world.take_fence_now();
    ASSERT_TRUE(held);
    auto request = std::async(std::launch::async, [&] { return transcribe(world); });
    while (world.voice().fence.waiting() == 0) std::this_thread::yield();
    world.runtime().request_stop();
    auto answer = request.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kProgramEnded);
    EXPECT_TRUE(voice_clip_lines(world).empty()) << "no attempt after the stop";
    EXPECT_EQ(world.started().size(), running ? 1u : 0u);
    // The fence is closed for good now: the test's own hold ends the child.
    EXPECT_TRUE(terminate_voice_sidecar(world.voice(), *held, world.clock()));
  }
}

}  // namespace
}  // namespace palisor::voice

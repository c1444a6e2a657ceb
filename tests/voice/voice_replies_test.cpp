// Replies of the resident voice program that no request awaits, against the stand-in: late and
// doubled replies never answer a later clip or preload, and a flood between requests stays
// within the reply queue's bound and answers nothing.
#include "capture_sink.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

constexpr const char* kDiscardedOne = "[audio_sidecar] replies discarded before the request (none awaited them): 1";

// The resident program's reply queue, read under the fence (none while no child runs).
std::optional<ChannelFigures> unawaited_reply_figures(VoiceWorld& world) {
  auto fence = world.take_fence_now();
  if (!fence || !fence->receiver()) return std::nullopt;
  return fence->receiver()->figures();
}

// Waits (at most `bound`, for a hang to fail) until the reply queue has taken `accepted` lines.
bool wait_for_unawaited_replies(VoiceWorld& world, std::uint64_t accepted, std::chrono::seconds bound = 30s) {
  for (auto waited = 0ms; waited < bound; waited += 10ms) {
    if (auto figures = unawaited_reply_figures(world); figures && figures->accepted >= accepted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t resident_bytes_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<std::string> discard_records(const palisor::testing::CaptureSink& sink) {
  return sink.messages(logging::Level::Info, kAudioSidecarTarget);
}

TEST(UnawaitedVoiceRepliesTest, LateAndDoubledRepliesNeverAnswerALaterClipOrPreload) {
  enum class Ask { ShortClip, LongClip, Preload };
  struct Exchange {
    Ask ask;
    std::string answer;  // a clip's text, a preload's load time, or "failed: " and the error
    std::uint64_t lines_so_far;  // the replies the program has written once this exchange ends
  };
  struct Case {
    const char* name;
    const char* reactions;
    std::vector<Exchange> exchanges;
  };
  const std::string short_text = "wav 16000 Hz 1 ch 32-bit float 8000 frames";
  const std::string long_text = "wav 16000 Hz 1 ch 32-bit float 16000 frames";
  const auto failed = [](const char* text) { return "failed: " + std::string(text); };
  const Case cases[] = {
      {"a clip answered with an error, then late with its transcript",
       "on preload ready_nth\non transcribe_short at 1 error busy\non transcribe_short short\n",
       {{Ask::LongClip, failed("Transcription failed: busy"), 3},
        {Ask::ShortClip, short_text, 4},
        {Ask::LongClip, long_text, 5}}},
      {"every clip answered twice", "on preload ready_nth\non transcribe_short short\non transcribe_short short\n",
       {{Ask::LongClip, long_text, 3}, {Ask::ShortClip, short_text, 5}, {Ask::LongClip, long_text, 7}}},
      {"every preload answered twice", "on preload ready_nth\non preload ready_nth\non transcribe_short short\n",
       {{Ask::Preload, "1", 2}, {Ask::Preload, "2", 4}, {Ask::ShortClip, short_text, 5}, {Ask::Preload, "3", 7}}},
      {"a preload answered with an error, then late with its readiness",
       "on preload at 1 error busy\non preload ready_nth\n",
       {{Ask::Preload, failed("Preload failed: busy"), 2}, {Ask::Preload, "2", 3}, {Ask::Preload, "3", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld world;
    palisor::testing::ScopedCapture capture;
    palisor::testing::write_float_wav(world.folder() / "short.wav", 16000, 8000);
    palisor::testing::write_float_wav(world.folder() / "long.wav", 16000, 16000);
    VoiceWorld::scenario(std::string("hello\n") + c.reactions + "serve");
    std::size_t left_over = 0;  // replies that came after an exchange had its answer
    for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
      const Exchange& exchange = c.exchanges[i];
      SCOPED_TRACE(i);
      std::string got;
      if (exchange.ask == Ask::Preload) {
        auto loaded = world.preload(world.clock().now_steady() + 30s);
        got = loaded ? std::to_string(*loaded) : "failed: " + loaded.error();
      } else {
        const char* file = exchange.ask == Ask::ShortClip ? "short.wav" : "long.wav";
        auto text = world.transcribe(world.folder() / file, voice_clip_limits());
        got = text ? text->text : "failed: " + text.error();
      }
      EXPECT_EQ(got, exchange.answer);
      // A late reply comes after its exchange ended, before the next request is written.
      ASSERT_TRUE(wait_for_unawaited_replies(world, exchange.lines_so_far));
      if (i + 1 < c.exchanges.size()) left_over += unawaited_reply_figures(world)->items;
    }
    EXPECT_GT(left_over, 0u);
    EXPECT_EQ(discard_records(capture.sink()), std::vector<std::string>(left_over, kDiscardedOne));
    EXPECT_EQ(world.started().size(), 1u) << "no exchange lost its child";
  }
}

TEST(UnawaitedVoiceRepliesTest, AFloodBetweenRequestsCostsBoundedMemoryAndTheNextRequestsGetTheirOwnAnswers) {
  constexpr std::uint64_t kFloodLines = 300000;
  VoiceWorld world;
  palisor::testing::ScopedCapture capture;
  palisor::testing::write_float_wav(world.folder() / "clip.wav", 16000, 16000);
  // A ping, which no exchange sends, sets off 300,000 stale readinesses and transcripts of 1 KiB.
  VoiceWorld::scenario("hello\non preload ready_nth\non ping flood 300000 1024\non transcribe_short short\nserve");
  const std::size_t resident_before = resident_bytes_of_this_process();
  EXPECT_EQ(world.preload(world.clock().now_steady() + 30s), 1u);
  {
    std::lock_guard lock(world.voice().stdin_mutex);
    ASSERT_TRUE(world.voice().stdin->send("{\"type\":\"ping\"}\n"));
  }
  // The readiness, the pong, then the whole flood, while no request waits.
  ASSERT_TRUE(wait_for_unawaited_replies(world, 2 + kFloodLines, 180s));
  const std::size_t resident_after = resident_bytes_of_this_process();
  EXPECT_LE(resident_after, resident_before + 16 * 1024 * 1024)
      << "grew by " << (resident_after - resident_before) / 1024 << " KiB";
  const ChannelFigures figures = *unawaited_reply_figures(world);
  EXPECT_EQ(figures.items, sidecar::kReplyQueueItems);
  EXPECT_EQ(figures.bytes, sidecar::kReplyQueueItems * 1023) << "each line weighed without its line feed";

  auto text = world.transcribe(world.folder() / "clip.wav", voice_clip_limits());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "wav 16000 Hz 1 ch 32-bit float 16000 frames");
  EXPECT_EQ(world.preload(world.clock().now_steady() + 30s), 2u);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kAudioSidecarTarget),
            std::vector<std::string>{"[audio_sidecar] replies of palisor-audio pass the reply queue's bound (64 lines, "
                                     "64 MiB): the oldest are dropped"});
  EXPECT_EQ(discard_records(capture.sink()),
            std::vector<std::string>{"[audio_sidecar] replies discarded before the request (none awaited them): 300001"});
  EXPECT_EQ(world.started().size(), 1u);
}

}  // namespace
}  // namespace palisor::voice

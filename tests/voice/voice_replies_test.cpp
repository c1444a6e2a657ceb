// Replies of the resident voice program that cannot answer the request now in the exchange,
// against the stand-in: a second answer, an answer of another kind, one written while no request
// waited and one that comes after its request gave up are never taken for a later request's; the
// program is ended and the next request starts it anew. A flood between requests stays within
// the reply queue's bound.
#include "capture_sink.hpp"
#include "own_memory.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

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

// Writes a line to the running stand-in as no request of ours would.
void write_to_program(VoiceWorld& world, const std::string& line) {
  std::lock_guard lock(world.voice().stdin_mutex);
  ASSERT_TRUE(world.voice().stdin && world.voice().stdin->send(line + "\n"));
}

std::string out_of_turn_record(const char* tag, const char* when) {
  return std::string("[audio_sidecar] palisor-audio wrote a \"") + tag + "\" reply " + when +
         ": it answers no request now in the exchange, so the program is ended and the next request starts it anew";
}

TEST(UnawaitedVoiceRepliesTest, AnAnswerOutOfTurnEndsTheProgramAndAnswersOnlyTheRequestItTouched) {
  enum class Ask { ShortClip, LongClip, Preload };
  struct Exchange {
    Ask ask;
    std::string answer;  // a clip's text, a preload's load time, or "failed: " and the error
  };
  struct Case {
    const char* name;
    const char* reactions;
    std::vector<Exchange> exchanges;
    std::size_t starts;
    std::vector<std::string> warnings;
  };
  const std::string short_text = "wav 16000 Hz 1 ch 32-bit float 8000 frames";
  const std::string long_text = "wav 16000 Hz 1 ch 32-bit float 16000 frames";
  const std::string out_of_turn = "failed: " + std::string(kOutOfTurn);
  const std::string second_answer = out_of_turn_record("short_transcript", "after the answer of the request in the exchange");
  const Case cases[] = {
      {"every clip answered twice", "on preload ready_nth\non transcribe_short short\non transcribe_short short\n",
       {{Ask::LongClip, out_of_turn}, {Ask::ShortClip, out_of_turn}},
       2,
       {second_answer, second_answer}},
      {"every preload answered twice", "on preload ready_nth\non preload ready_nth\n",
       {{Ask::Preload, out_of_turn}, {Ask::Preload, out_of_turn}},
       2,
       std::vector<std::string>(2, out_of_turn_record("preload_ready", "after the answer of the request in the exchange"))},
      {"a clip answered with an error, then with its transcript",
       "on preload ready_nth\non transcribe_short error busy\non transcribe_short short\n",
       {{Ask::LongClip, out_of_turn}},
       1,
       {second_answer}},
      {"a clip answered with a preload's readiness", "on preload ready_nth\non transcribe_short ready 7\n",
       {{Ask::ShortClip, out_of_turn}},
       1,
       {out_of_turn_record("preload_ready", "instead of the short transcription's answer")}},
      {"a preload answered with a transcript", "on preload out {\"type\":\"short_transcript\",\"text\":\"x\",\"duration_sec\":1}\n",
       {{Ask::Preload, out_of_turn}},
       1,
       {out_of_turn_record("short_transcript", "instead of the preload's answer")}},
      {"replies of no request pass", "on preload out {\"type\":\"progress\",\"chunks_done\":1,\"chunks_total\":2}\n"
                                     "on preload ready_nth\non transcribe_short out {\"type\":\"ok\"}\non transcribe_short short\n",
       {{Ask::Preload, "1"}, {Ask::ShortClip, short_text}, {Ask::LongClip, long_text}, {Ask::Preload, "2"}},
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld world;
    palisor::testing::ScopedCapture capture;
    palisor::testing::write_float_wav(world.folder() / "short.wav", 16000, 8000);
    palisor::testing::write_float_wav(world.folder() / "long.wav", 16000, 16000);
    VoiceWorld::scenario(std::string("hello\n") + c.reactions + "serve");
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
    }
    EXPECT_EQ(world.started().size(), c.starts);
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kAudioSidecarTarget), c.warnings);
  }
}

// A transcript the program writes while no request waits is found before the next request is
// written: the program is ended, and that request is answered by a fresh one.
TEST(UnawaitedVoiceRepliesTest, AnAnswerWrittenWhileNoRequestWaitedStartsTheProgramAnewForTheNextRequest) {
  VoiceWorld world;
  palisor::testing::ScopedCapture capture;
  palisor::testing::write_float_wav(world.folder() / "clip.wav", 16000, 8000);
  VoiceWorld::scenario("hello\non preload ready_nth\non transcribe_short short\n"
                       "on unasked out {\"type\":\"short_transcript\",\"text\":\"nobody asked\",\"duration_sec\":1}\nserve");
  EXPECT_EQ(world.preload(world.clock().now_steady() + 30s), 1u);
  write_to_program(world, R"({"type":"unasked"})");
  ASSERT_TRUE(wait_for_unawaited_replies(world, 3));  // the readiness, the pong, the stray transcript

  auto text = world.transcribe(world.folder() / "clip.wav", voice_clip_limits());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "wav 16000 Hz 1 ch 32-bit float 8000 frames");
  EXPECT_EQ(world.started().size(), 2u);
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(0)));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kAudioSidecarTarget),
            std::vector<std::string>{out_of_turn_record("short_transcript", "while no request waited")});
  EXPECT_TRUE(world.wait_for_diagnostic("[voice_clip] sidecar answered while no request waited — respawning (attempt 1)"));
}

// A clip whose answer comes after its reply limit has ended the program: the late answer dies
// with it, and the next clip, in the exchange when it would have come, gets its own.
TEST(UnawaitedVoiceRepliesTest, AnAnswerAfterItsRequestGaveUpNeverReachesTheNextRequest) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  clock::ManualClock& clock = world.manual_clock();
  palisor::testing::write_float_wav(world.folder() / "short.wav", 16000, 8000);
  palisor::testing::write_float_wav(world.folder() / "long.wav", 16000, 16000);
  // The first start answers its first clip 300 ms (real time) late; later starts at once.
  VoiceWorld::scenario("hello\non preload ready_nth\nstart 1 on transcribe_short after 300 short\n"
                       "start 2 on transcribe_short short\nserve");
  auto first = std::async(std::launch::async, [&] { return world.transcribe(world.folder() / "long.wav", {30s, 55s}); });
  ASSERT_TRUE(world.wait_for_requests(2));  // the preload, the transcription
  clock.wait_for_timers(1);                 // the reply's limit
  clock.advance(30s);
  EXPECT_EQ(first.get(), std::unexpected(std::string("Voice transcription timed out (30s) — sidecar may be hung")));
  auto second = world.transcribe(world.folder() / "short.wav", {30s, 55s});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, "wav 16000 Hz 1 ch 32-bit float 8000 frames");
  EXPECT_EQ(world.started().size(), 2u);
}

TEST(UnawaitedVoiceRepliesTest, AFloodBetweenRequestsCostsBoundedMemoryAndTheNextRequestsGetTheirOwnAnswers) {
  constexpr std::uint64_t kFloodLines = 300000;
  VoiceWorld world;
  palisor::testing::ScopedCapture capture;
  palisor::testing::write_float_wav(world.folder() / "clip.wav", 16000, 16000);
  // A line no request of ours is sets off 300,000 stale readinesses and transcripts of 1 KiB.
  VoiceWorld::scenario("hello\non preload ready_nth\non flood_now flood 300000 1024\non transcribe_short short\nserve");
  const std::size_t resident_before = palisor::testing::own_status_bytes("VmRSS");
  EXPECT_EQ(world.preload(world.clock().now_steady() + 30s), 1u);
  write_to_program(world, R"({"type":"flood_now"})");
  // The readiness, the pong, then the whole flood, while no request waits.
  ASSERT_TRUE(wait_for_unawaited_replies(world, 2 + kFloodLines, 180s));
  const std::size_t resident_after = palisor::testing::own_status_bytes("VmRSS");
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
            (std::vector<std::string>{"[audio_sidecar] replies of palisor-audio pass the reply queue's bound (64 lines, "
                                      "64 MiB): the oldest are dropped",
                                      out_of_turn_record("preload_ready", "while no request waited")}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kAudioSidecarTarget),
            std::vector<std::string>{"[audio_sidecar] replies discarded before the request (none awaited them): 300000"});
  EXPECT_EQ(world.started().size(), 2u) << "the flooding program was ended";
}

}  // namespace
}  // namespace palisor::voice

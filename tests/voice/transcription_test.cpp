// Long-form transcription against the stand-in over real pipes: the events of a whole run, the
// failures with their error events, one run at a time, cancellation, the bounded shutdown, and
// the paths the commands accept.
#include "sidecar/cpu_floor.hpp"
#include "voice/managed_paths.hpp"
#include "voice/transcription.hpp"
#include "voice_world.hpp"

#include <gtest/gtest.h>

#include <future>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;
using palisor::testing::VoiceWorld;

// The expected text when the program's output ends, or becomes unusable, before a transcript or an
// error reply; the early end and the endless line below both come to it.
constexpr const char* kStopped = "Transcription stopped before a transcript was ready. Retry transcription.";

// 16000 frames at 16000 Hz make one second of sound, which is where the end_sec, total_seconds and
// total_duration_sec of 1.0 in the expected transcript come from.
std::string recording(VoiceWorld& world) {
  const auto path = world.folder() / "talk.wav";
  palisor::testing::write_float_wav(path, 16000, 16000);
  return path.string();
}

TEST(TranscriptionTest, ARunSendsProgressThenTheTranscriptAndShutsTheProgramDown) {
  VoiceWorld world;
  // Both "on transcribe" steps answer the one request, in the order written: three progress lines,
  // then the transcript. The closing "serve" keeps the program reading, so that the shutdown
  // request is received and recorded too.
  VoiceWorld::scenario("hello\non transcribe progress 3\non transcribe transcript\nserve");
  const std::string audio = recording(world);
  EXPECT_TRUE(transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt}));

  const auto progress = world.events(std::string(kProgressEvent));
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].dump(), R"({"chunks_done":1,"chunks_total":3})");
  EXPECT_EQ(progress[2].dump(), R"({"chunks_done":3,"chunks_total":3})");
  const auto complete = world.events(std::string(kCompleteEvent));
  ASSERT_EQ(complete.size(), 1u);
  // Comparing the dumped text pins member names, their order and number forms, and shows that the
  // label in talk_time is sent as null, not left out.
  EXPECT_EQ(complete[0].dump(),
            R"({"segments":[{"speaker_id":0,"label":"Speaker 1","text":"wav 16000 Hz 1 ch 32-bit float 16000 frames",)"
            R"("start_sec":0.0,"end_sec":1.0}],"talk_time":[{"speaker_id":0,"label":null,"total_seconds":1.0,)"
            R"("percentage":100.0}],"full_transcript":"wav 16000 Hz 1 ch 32-bit float 16000 frames, one speaker",)"
            R"("total_duration_sec":1.0})");
  EXPECT_TRUE(world.events(std::string(kErrorEvent)).empty());
  // The whole list is compared: a third path given as nullopt adds no member to the request, and
  // the shutdown is sent once, after it.
  EXPECT_EQ(world.requests(),
            (std::vector<std::string>{R"({"type":"transcribe","audio_path":")" + audio + R"(","model_dir":"/models"})",
                                      R"({"type":"shutdown"})"}));
  // The child slot is read under its mutex. It has to be empty once the run has returned.
  std::lock_guard lock(world.audio().mutex);
  EXPECT_FALSE(world.audio().child);
}

struct FailureCase {
  const char* name;
  const char* scenario;
  const char* text;
};

TEST(TranscriptionTest, AFailedRunEmitsItsTextOnceAndFailsWithIt) {
  // The cases cover failures after the greeting (an error reply, an exit, a line without end) and
  // failures of the start itself (death by a signal before any greeting, a greeting that is not
  // accepted). The error reply's own message is passed on unchanged.
  const FailureCase cases[] = {
      {"error reply", "hello\non transcribe progress 1\non transcribe error model gone\nserve", "model gone"},
      {"early end", "hello\non transcribe progress 2\non transcribe exit 0\nserve", kStopped},
      {"endless line", "hello\non transcribe endless\nserve", kStopped},
      {"illegal instruction at start", "signal ILL", sidecar::kFloorText.data()},
      {"version 259", "hello 259", kVoiceStartFailure.data()},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld world;
    VoiceWorld::scenario(c.scenario);
    EXPECT_EQ(transcribe_audio(world.app(), world.audio(), {recording(world), "/models", "/models/sortformer"}),
              std::unexpected(std::string(c.text)));
    // The caller's error and the single error event carry the same text, even where progress had
    // already been sent.
    const auto errors = world.events(std::string(kErrorEvent));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], c.text);
    EXPECT_TRUE(world.events(std::string(kCompleteEvent)).empty());
    // One start only: a failed long run is not tried again, unlike a short transcription, which
    // starts its child up to three times.
    ASSERT_EQ(world.started().size(), 1u);
    // Checked once, without waiting: the program must already be gone when transcribe_audio
    // returns.
    EXPECT_TRUE(palisor::testing::process_ended(world.started()[0]));
  }
}

TEST(TranscriptionTest, AGarbageLineIsReportedAndTheRunGoesOn) {
  VoiceWorld world;
  // The middle line is JSON without its closing brace, so it cannot be parsed. The progress lines
  // before and after it both count, which makes the two events expected below.
  VoiceWorld::scenario("hello\non transcribe progress 1\non transcribe out {\"type\":\"progress\"\n"
                       "on transcribe progress 1\non transcribe transcript\nserve");
  EXPECT_TRUE(transcribe_audio(world.app(), world.audio(), {recording(world), "/models", std::nullopt}));
  EXPECT_EQ(world.events(std::string(kProgressEvent)).size(), 2u);
  EXPECT_TRUE(world.wait_for_diagnostic("[audio_sidecar] parse error: "));
  // The last parenthesis belongs to the diagnostic; the quoted line itself ends after "progress",
  // still unclosed.
  EXPECT_TRUE(world.wait_for_diagnostic("(line: {\"type\":\"progress\")"));
}

TEST(TranscriptionTest, OneRunAtATimeAndCancellationFailsItWithoutAnErrorEvent) {
  VoiceWorld world;
  VoiceWorld::scenario("hello\non transcribe progress 1\nserve");  // never finishes
  const std::string audio = recording(world);
  // transcribe_audio blocks until its run ends, so the first run needs a thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt});
  });
  // Once the request has reached the program, the first run surely holds the place; without this
  // wait the second call could get in first.
  ASSERT_TRUE(world.wait_for_requests(1));
  EXPECT_EQ(transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt}),
            std::unexpected(std::string(kAlreadyRunning)));
  // The refusal goes to its caller alone. An error event here would look like a failure of the run
  // still going on.
  EXPECT_TRUE(world.events(std::string(kErrorEvent)).empty());
  EXPECT_FALSE(palisor::testing::process_ended(world.started().at(0)));  // the first run is not disturbed

  cancel_transcription(world.audio(), world.clock());
  EXPECT_EQ(first.get(), std::unexpected(std::string(kCancelled)));
  EXPECT_TRUE(world.events(std::string(kErrorEvent)).empty());
  EXPECT_TRUE(palisor::testing::process_ended(world.started()[0]));
  cancel_transcription(world.audio(), world.clock());  // nothing running: nothing happens

  // A new scenario for the program the next run starts: after a cancel the state must accept
  // another run and carry it to its transcript.
  VoiceWorld::scenario("hello\non transcribe transcript\nserve");
  EXPECT_TRUE(transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt}));
}

TEST(TranscriptionTest, AnExitCancelsTheRunAsItsCancelDoesWithoutWaitingForTheProgram) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  VoiceWorld::scenario("hello\non transcribe progress 1\nserve");  // never finishes
  const std::string audio = recording(world);
  auto run = std::async(std::launch::async, [&] {
    return transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt});
  });
  ASSERT_TRUE(world.wait_for_requests(1));
  world.runtime().request_stop();  // no time passes on the test's clock
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  // A failed ASSERT leaves the test at once, and the future from std::async blocks in its
  // destructor until the run is over, so the run must be ended first or the test would hang.
  if (!ended) cancel_transcription(world.audio(), world.clock());  // a run the stop missed ends here
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.get(), std::unexpected(std::string(kCancelled)));
  EXPECT_TRUE(world.events(std::string(kErrorEvent)).empty());
  EXPECT_TRUE(palisor::testing::process_ended(world.started().at(0)));

  // A run that starts after the stop is cancelled at once.
  EXPECT_EQ(transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt}),
            std::unexpected(std::string(kCancelled)));
  std::lock_guard lock(world.audio().mutex);
  EXPECT_FALSE(world.audio().child);
}

TEST(TranscriptionTest, AProgramThatIgnoresShutdownIsKilledFiveSecondsLater) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  VoiceWorld::scenario("linger\nhello\non transcribe transcript\non shutdown ignore\nserve");
  const std::string audio = recording(world);
  auto run = std::async(std::launch::async, [&] {
    return transcribe_audio(world.app(), world.audio(), {audio, "/models", std::nullopt});
  });
  ASSERT_TRUE(world.wait_for_requests(2));  // the request and the shutdown
  // The timer has to be set before the clock moves. Advanced too early, the run would count its
  // five seconds from the later time and never see them pass.
  world.manual_clock().wait_for_timers(1);
  world.manual_clock().advance(5s);
  // The transcript was already in hand, so having to kill the program does not turn the run into a
  // failure.
  EXPECT_TRUE(run.get());
  EXPECT_EQ(world.events(std::string(kCompleteEvent)).size(), 1u);
  EXPECT_TRUE(palisor::testing::wait_until_ended(world.started().at(0)));
}

TEST(TranscriptionTest, ASilentProgramFailsTheRunAfterFiveSeconds) {
  VoiceWorld world(VoiceWorld::ClockKind::Manual);
  VoiceWorld::scenario("");
  auto run = std::async(std::launch::async, [&] {
    return transcribe_audio(world.app(), world.audio(), {recording(world), "/models", std::nullopt});
  });
  // The start is awaited here, not a request: the run is still waiting for the greeting, and ends
  // with the start failure.
  ASSERT_TRUE(world.wait_for_started(1));
  world.manual_clock().wait_for_timers(1);
  world.manual_clock().advance(5s);
  EXPECT_EQ(run.get(), std::unexpected(std::string(kVoiceStartFailure)));
  ASSERT_EQ(world.events(std::string(kErrorEvent)).size(), 1u);
}

TEST(ManagedPathsTest, PathsMustResolveInsideTheManagedFolders) {
  palisor::testing::TempDir data;
  namespace stdfs = std::filesystem;
  const stdfs::path managed = data / "palisor-data";
  stdfs::create_directories(managed / "audio-models" / "whisper");
  // A sibling whose name begins with "audio-models": comparing paths as plain text by prefix would
  // wrongly accept it.
  stdfs::create_directories(managed / "audio-models-other");
  stdfs::create_directories(managed / "interviews");
  palisor::testing::write_float_wav(managed / "interviews" / "interview_1.wav", 16000, 10);
  palisor::testing::TempDir outside;
  palisor::testing::write_float_wav(outside / "secret.wav", 16000, 10);
  // Both links lie inside the managed folders but lead out of them, so a path must be judged by
  // where it resolves, not by how it is spelled.
  stdfs::create_symlink(outside / "secret.wav", managed / "interviews" / "linked.wav");
  stdfs::create_directory_symlink(outside.path(), managed / "audio-models" / "escape");

  struct Case {
    std::string path;
    bool model_ok;
    bool audio_ok;
  };
  // A model folder need not exist yet ("not-yet" is accepted), while audio must be an existing
  // file, so the folder "interviews" and "missing.wav" are refused.
  // "audio-models/../audio-models-other" resolves to the sibling and fails, and a relative path is
  // refused even though it names a file that exists under the data folder.
  const Case cases[] = {
      {(managed / "audio-models").string(), true, false},
      {(managed / "audio-models" / "whisper").string(), true, false},
      {(managed / "audio-models" / "not-yet").string(), true, false},
      {(managed / "audio-models" / "escape").string(), false, false},
      {(managed / "audio-models" / ".." / "audio-models-other").string(), false, false},
      {(managed / "audio-models-other").string(), false, false},
      {(managed / "interviews" / "interview_1.wav").string(), false, true},
      {(managed / "interviews" / "linked.wav").string(), false, false},
      {(managed / "interviews").string(), false, false},
      {(managed / "interviews" / "missing.wav").string(), false, false},
      {"palisor-data/interviews/interview_1.wav", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_model_path("modelDir", c.path, data.path()).has_value(), c.model_ok);
    EXPECT_EQ(check_audio_path(c.path, data.path()).has_value(), c.audio_ok);
  }
  // The first argument only names the offending parameter in the message; the folder rule is the
  // same for either name.
  EXPECT_EQ(check_model_path("sortformerPath", "/etc", data.path()),
            std::unexpected(std::string("sortformerPath must be inside palisor-data/audio-models")));
  EXPECT_EQ(check_audio_path("/etc/passwd", data.path()),
            std::unexpected(std::string("audioPath must be a file inside palisor-data")));
}

}  // namespace
}  // namespace palisor::voice

// process_voice_clip with a real clip made by ffmpeg, a scripted transcriber on a manual clock and
// a captured log: the answer and its event, the timing line, the file's life in "voice-temp", the
// clip record, and the refusals before transcription with their records.
#include "voice/voice_clips.hpp"

#include "capture_sink.hpp"
#include "clip_fixtures.hpp"
#include "core/base64.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"
#include "voice/dictation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kClipTarget = "palisor_lib::voice_clip";

// Taken while the transcriber runs, because by the time an answer is back the WAV has been deleted
// and the current record cleared.
struct Call {
  stdfs::path wav;
  std::string model_dir;
  bool file_there = false;
  std::optional<VoiceClipRecord> record;
};

class VoiceClipsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = voice_temp_folder(dir.path());
    // A fatal assertion here makes gtest skip the test body, so no test runs without a folder. The
    // clip made next goes into dir itself, not into folder, which keeps it out of files_left().
    ASSERT_TRUE(made) << made.error();
    folder = *made;
    const stdfs::path clip = palisor::testing::make_tone_clip(dir.path() / "clip.aac", 16000, 1, 0.5);
    clip_b64 = base64::encode(palisor::testing::read_bytes(clip));
  }

  std::expected<std::string, std::string> process(std::uint32_t clip_id, std::string_view data,
                                                  std::optional<std::uint64_t> gatt_ms = std::nullopt) {
    VoiceClipPorts ports{
        .clock = clock,
        .files = fs::real_fs(),
        .transcribe = [this](const stdfs::path& wav, std::string_view model, ShortDone done) {
          // The record is copied in a block of its own so that state.mutex is free again before
          // done(reply) runs the rest of the clip's handling.
          std::optional<VoiceClipRecord> record;
          {
            std::lock_guard lock(state.mutex);
            record = state.current;
          }
          calls.push_back({wav, std::string(model), stdfs::exists(wav), record});
          // Nothing else moves the fixture's clock. Sidecar and total in the timing line therefore
          // both equal transcription_time, while the b64 and decode figures stay 0.
          clock.advance(transcription_time);
          done(reply);
        },
        .emit = [this](const OrderedJson& payload) { events.push_back(payload.dump()); },
        .diagnostics = [this](std::string_view line) { stderr_lines.emplace_back(line); },
        .decode = decode,
    };
    // ports is a local and its lambdas use the fixture, which is fine because answer_of returns
    // only once the outcome has arrived.
    return answer_of(VoiceClipRequest{clip_id, data, "/models/whisper", gatt_ms}, ports);
  }
  // The clip's answer; the transcribers here answer at once or on another thread of the test.
  VoiceClipOutcome answer_of(const VoiceClipRequest& request, const VoiceClipPorts& ports) {
    // The callback holds a reference to this local, so get() must block until it has been called.
    // A clip that is never answered would hang the test here.
    std::promise<VoiceClipOutcome> answered;
    process_voice_clip(request, folder, state, ports,
                       [&answered](VoiceClipOutcome outcome) { answered.set_value(std::move(outcome)); });
    return answered.get_future().get();
  }
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    // The iterator throws when folder does not exist, so an empty result also shows that only the
    // files were removed and not the folder.
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }
  std::vector<std::string> records() {
    std::vector<std::string> lines;
    for (const logging::Record& record : capture.sink().records()) {
      // Filtering by target keeps log lines from other parts out, since the tests compare the
      // whole list, order included.
      if (record.target == kClipTarget) lines.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
    }
    return lines;
  }

  palisor::testing::TempDir dir;
  stdfs::path folder;
  std::string clip_b64;
  clock::ManualClock clock;
  palisor::testing::ScopedCapture capture;
  VoiceClipState state;
  std::vector<Call> calls;
  std::vector<std::string> events;
  std::vector<std::string> stderr_lines;
  clock::Duration transcription_time = 1200ms;
  std::expected<ShortTranscription, std::string> reply =
      ShortTranscription{"hello there", 900, 2.0, 15, 400, "whisper"};
  // Empty except in the case with a throwing decoder; process_voice_clip then decodes the clip by
  // itself.
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t>, const stdfs::path&)> decode;
};

TEST_F(VoiceClipsTest, AClipIsTranscribedFromItsOwnFileAndAnsweredAsTextAndEvent) {
  // The counter lives outside the fixture and keeps its value between tests, so file names are
  // checked relative to the value read just before the call.
  const std::uint64_t n = voice_clip_sequence().load();
  auto answer = process(7, clip_b64);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "hello there");
  EXPECT_THAT(events, ElementsAre(R"({"clip_id":7,"transcript":"hello there"})"));
  ASSERT_EQ(calls.size(), 1u);
  const stdfs::path wav = folder / ("palisor_voice_7_" + std::to_string(n) + ".wav");
  EXPECT_EQ(calls[0].wav, wav);
  EXPECT_TRUE(calls[0].file_there);
  EXPECT_EQ(calls[0].model_dir, "/models/whisper");
  EXPECT_EQ(calls[0].record, (VoiceClipRecord{wav, 7}));
  EXPECT_EQ(state.current, std::nullopt);
  EXPECT_TRUE(files_left().empty());
  EXPECT_THAT(stderr_lines, ElementsAre("[voice_clip] process_voice_clip entered: clip_id=7 data_len=" +
                                        std::to_string(clip_b64.size()) + " model_dir=/models/whisper"));
  // Overhead is sidecar minus the reported parts: 1200 - (900 + 15 + 400) = -115. It must stay
  // signed, as the parts may add up to more than the measured time.
  EXPECT_THAT(records(), ElementsAre("INFO [voice_timing] clip=7 engine=whisper gatt=- b64=0 decode=0 sidecar=1200 "
                                     "(load=900 wav=15 infer=400 overhead=-115) total=1200 ms"));

  // The same clip number again gets the next file; the link's figure shows.
  reply = ShortTranscription{"again", std::nullopt, 1.0, std::nullopt, 300, "parakeet"};
  transcription_time = 350ms;
  ASSERT_TRUE(process(7, clip_b64, 42));
  EXPECT_EQ(calls.at(1).wav, folder / ("palisor_voice_7_" + std::to_string(n + 1) + ".wav"));
  // Missing figures print as "-" and count as zero in the overhead: 350 - 300 = 50.
  EXPECT_EQ(records().at(1), "INFO [voice_timing] clip=7 engine=parakeet gatt=42 b64=0 decode=0 sidecar=350 "
                             "(load=- wav=- infer=300 overhead=50) total=350 ms");
  EXPECT_TRUE(files_left().empty());
}

TEST_F(VoiceClipsTest, ABlankTranscriptFailsAfterTheTimingLineWithNoEvent) {
  reply = std::unexpected(std::string(kBlankAudio));
  auto answer = process(7, clip_b64);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kBlankAudio);
  // A failed transcription brings no engine and no figures, so the whole 1200 ms becomes overhead.
  // Here the timing line comes before the warning; when decoding fails the order is reversed.
  EXPECT_THAT(records(),
              ElementsAre("INFO [voice_timing] clip=7 engine=? gatt=- b64=0 decode=0 sidecar=1200 (load=- wav=- "
                          "infer=- overhead=1200) total=1200 ms",
                          "WARN [voice_clip] transcribe failed (clip 7): Blank audio — nothing to transcribe"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state.current, std::nullopt);
  EXPECT_TRUE(files_left().empty());
}

TEST_F(VoiceClipsTest, RefusalsBeforeTranscriptionLeaveNoFileAndNoRecord) {
  // Even a refused clip gets a timing line. All its figures are 0 because the transcriber, which
  // moves the clock, is not reached.
  const std::string kZeroTiming =
      "INFO [voice_timing] clip=3 engine=? gatt=- b64=0 decode=0 sidecar=0 (load=- wav=- infer=- overhead=0) "
      "total=0 ms";
  struct Case {
    std::string name;
    std::string data;
    ::testing::Matcher<std::string> error;
    bool decoded;  // got past Base64: a Warn record comes before the timing line
    bool throws = false;
  };
  // The two size cases sit on either side of the limit. 1398104 characters are 349526 full groups
  // of four, hence valid Base64 without padding, and are refused only as audio. One more character
  // is refused for its size, although that length would also be invalid Base64, so the size check
  // comes first.
  const std::vector<Case> cases = {
      {"line break", "AAAA\nAAAA", ::testing::StartsWith("base64 decode failed: "), false},
      {"no padding", "AAA", ::testing::StartsWith("base64 decode failed: "), false},
      {"outside the alphabet", "AA*A", ::testing::StartsWith("base64 decode failed: "), false},
      {"too large", std::string(kMaxVoiceClipBase64Len + 1, 'A'),
       ::testing::Eq("voice clip is too large (1398105 base64 bytes)"), false},
      {"largest size", std::string(kMaxVoiceClipBase64Len, 'A'), ::testing::StartsWith("AAC probe failed: "), true},
      {"empty", "", ::testing::StartsWith("AAC probe failed: "), true},
      {"decoder throws", "AAAA", ::testing::Eq("AAC decode task panicked: decoder fell over"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the log and the decoder are reset for each; otherwise a case
    // would see its predecessor's records or its throwing decoder.
    capture.sink().clear();
    decode = {};
    if (c.throws) {
      // The exception must not leave process_voice_clip; it comes back as an ordinary error with
      // the exception's text after the prefix.
      decode = [](std::span<const std::uint8_t>, const stdfs::path&) -> std::expected<void, std::string> {
        throw std::runtime_error("decoder fell over");
      };
    }
    const std::uint64_t n = voice_clip_sequence().load();
    auto answer = process(3, c.data);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), c.error);
    // A sequence number is used up only once Base64 decoding has succeeded. Earlier refusals leave
    // the counter at n, while a failed AAC decoding moves it to n + 1.
    if (c.decoded) {
      EXPECT_THAT(records(), ElementsAre("WARN [voice_clip] AAC decode failed (clip 3): " + answer.error(), kZeroTiming));
      EXPECT_EQ(voice_clip_sequence().load(), n + 1);
    } else {
      EXPECT_THAT(records(), ElementsAre(kZeroTiming));
      EXPECT_EQ(voice_clip_sequence().load(), n);
    }
    // calls and events are not cleared between cases, so an entry from one case would fail the
    // later ones too.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state.current, std::nullopt);
    EXPECT_TRUE(files_left().empty());  // a failed decoding's WAV goes as well
  }
}

TEST_F(VoiceClipsTest, TwoClipsAtOnceWithTheSameNumberGetFilesOfTheirOwn) {
  // Each transcription waits until both have begun, so both files exist at the same time.
  std::mutex mutex;
  std::condition_variable begun;
  std::vector<stdfs::path> paths;
  std::vector<bool> both_there;
  // These ports replace the fixture's because its transcriber appends to calls without a lock and
  // answers at once. Both clips still share the fixture's state and folder.
  VoiceClipPorts ports{
      .clock = clock,
      .files = fs::real_fs(),
      .transcribe = [&](const stdfs::path& wav, std::string_view, ShortDone done) {
        {
          std::unique_lock lock(mutex);
          paths.push_back(wav);
          // Only the second arrival sees two paths, so exactly one value is stored. The first clip
          // cannot go on to delete its file meanwhile, as it needs this mutex to leave its wait.
          if (paths.size() == 2) both_there.push_back(stdfs::exists(paths[0]) && stdfs::exists(paths[1]));
          begun.notify_all();
          // The predicate covers a notification sent before the wait began. The time limit lets
          // the test fail instead of hanging if the clips are handled one after the other.
          begun.wait_for(lock, 30s, [&] { return paths.size() == 2; });
        }
        // Answering with the file name lets the test see from the two transcripts alone that the
        // files differed. The lock has been released by then.
        done(ShortTranscription{wav.filename().string(), std::nullopt, 0.5, std::nullopt, std::nullopt, "whisper"});
      },
      .emit = {},
      .diagnostics = [](std::string_view) {},
      .decode = {},
  };
  std::expected<std::string, std::string> first;
  std::thread other([&] { first = answer_of(VoiceClipRequest{5, clip_b64, "/m", {}}, ports); });
  auto second = answer_of(VoiceClipRequest{5, clip_b64, "/m", {}}, ports);
  // first is written by the other thread and may be read only after this join.
  other.join();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_THAT(std::vector<std::string>({*first, *second}),
              ::testing::Each(::testing::MatchesRegex("palisor_voice_5_[0-9]+\\.wav")));
  EXPECT_THAT(both_there, ElementsAre(true));
  EXPECT_TRUE(files_left().empty());
  EXPECT_EQ(state.current, std::nullopt);
}

}  // namespace
}  // namespace palisor::voice

/*
 * Tests the path of a dictated recording from base64 text to an answer, and the WAV reading and
 * writing beneath it. Most inputs are built in memory: windows makes quiet and loud samples,
 * pcm_wav wraps them in a header, and speech_b64 encodes the result. The checks then run either
 * directly on those bytes or through dictate, which puts a FakeVoice in place of the real
 * transcriber and hands back its answer. Temporary folders and log captures are made per test or
 * per case, so leftover files and warnings can be counted exactly.
 */
#include "voice/dictation.hpp"

#include "capture_sink.hpp"
#include "clip_fixtures.hpp"
#include "core/base64.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"
#include "voice/wav.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace palisor::voice {
namespace {

using palisor::testing::ScopedCapture;
using palisor::testing::TempDir;
constexpr std::string_view kTarget = "palisor_lib::dictation";

// WAV fields are little-endian, so the low byte goes first whatever the host's byte order: 16000
// (0x3E80) becomes 80 3E.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
void tag(std::vector<std::uint8_t>& out, std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }

// A canonical 44-byte-header WAV; `data_claim` overrides the data chunk's size field.
std::vector<std::uint8_t> pcm_wav(const std::vector<std::int16_t>& samples, std::uint16_t channels = 1,
                                  std::uint32_t rate = 16000, std::uint16_t tag_value = 1, std::uint16_t bits = 16,
                                  std::optional<std::uint32_t> data_claim = {}) {
  std::vector<std::uint8_t> out;
  // Samples take two bytes here whatever `bits` says, which is why the 32-bit float cases pass no
  // samples.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  tag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
  // It follows the real data size even when `data_claim` is given, so such a file is wrong in one
  // field alone.
  put32(out, 36 + data_bytes);
  tag(out, "WAVEfmt ");
  put32(out, 16);
  put16(out, tag_value);
  put16(out, channels);
  put32(out, rate);
  // For 16 kHz mono 16-bit this is 16000 * 1 * 16 / 8 = 32000 bytes per second.
  put32(out, rate * channels * bits / 8);
  put16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put16(out, bits);
  tag(out, "data");
  put32(out, data_claim.value_or(data_bytes));
  for (const std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

// `silent` quiet windows, then `loud` windows of a full-scale square wave, then `tail` samples.
std::vector<std::int16_t> windows(std::size_t silent, std::size_t loud, std::size_t tail = 0) {
  // A window is 480 samples (30 ms at 16 kHz). Its energy is the sum of squared samples scaled by
  // 1/32768, so samples of 3 give about 0.000004, while the 8000 and -8000 below give about 28.6.
  std::vector<std::int16_t> s(silent * kSpeechWindowSamples, 3);
  for (std::size_t i = 0; i < loud * kSpeechWindowSamples; ++i) s.push_back(i % 2 ? 8000 : -8000);
  s.insert(s.end(), tail, 0);
  return s;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WavReader, ReadsFormatsAndRefusesBrokenHeaders) {
  // Three samples do not fill whole stereo frames, which does not matter here because the header
  // alone is read.
  auto layout = read_wav_header(pcm_wav({1, -2, 3}, 2, 44100));
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->format.channels, 2);
  EXPECT_EQ(layout->format.sample_rate, 44100U);
  EXPECT_EQ(layout->format.kind, SampleKind::Int);
  EXPECT_EQ(layout->data_offset, 44U);
  auto samples = read_wav_samples_i16(pcm_wav({1, -2, 3}), *read_wav_header(pcm_wav({1, -2, 3})));
  EXPECT_EQ(samples.value(), (std::vector<std::int16_t>{1, -2, 3}));

  // Format tag 3 with 32 bits is the plain float form, without the EXTENSIBLE fields.
  EXPECT_EQ(read_wav_header(pcm_wav({}, 1, 16000, 3, 32))->format.kind, SampleKind::Float);
  // The float writer's own header reads back as EXTENSIBLE float.
  const auto header = float_wav_header(2, 48000, 0);
  auto extensible = read_wav_header(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  ASSERT_TRUE(extensible) << extensible.error();
  EXPECT_EQ(extensible->format.kind, SampleKind::Float);
  EXPECT_EQ(extensible->format.bits_per_sample, 32);
  EXPECT_EQ(extensible->data_offset, kFloatWavHeaderBytes);

  // An odd-sized chunk before "fmt " is skipped with its pad byte.
  std::vector<std::uint8_t> with_list = pcm_wav({5});
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // Offset 12 lies just after "RIFF", the size and "WAVE". The RIFF size is not raised for the 12
  // added bytes, so this also needs a reader that does not insist on that field matching.
  with_list.insert(with_list.begin() + 12, list.begin(), list.end());
  EXPECT_EQ(read_wav_samples_i16(with_list, read_wav_header(with_list).value()).value(), std::vector<std::int16_t>{5});

  // Here the data chunk comes first and no format chunk follows, so there is no format to report.
  std::vector<std::uint8_t> data_first = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0};
  std::vector<std::uint8_t> long_fmt = pcm_wav({});
  // Byte 16 is the low byte of the "fmt " chunk's size: the chunk now claims 200 bytes in a
  // 44-byte file.
  long_fmt[16] = 200;
  // The last two cases have a well-formed layout but an unsupported format tag (2) and a channel
  // count of zero.
  for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(44, 'x'), data_first, long_fmt,
                          pcm_wav({}, 1, 16000, 2), pcm_wav({}, 0)}) {
    EXPECT_FALSE(read_wav_header(bad).has_value());
  }
  // The header parses although the data chunk claims 100 bytes and 4 are there. The claim is
  // refused at the second step, when the samples are read, so callers must check both results.
  const auto claims_more = pcm_wav({1, 2}, 1, 16000, 1, 16, 100);
  EXPECT_FALSE(read_wav_samples_i16(claims_more, read_wav_header(claims_more).value()).has_value());
}

TEST(FloatWavWriter, WritesTheExtensibleHeaderAndSetsSizes) {
  TempDir dir;
  auto writer = FloatWavWriter::create(fs::real_fs(), dir / "a.wav", 2, 44100);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<float> samples(40000, 0.25F);
  // A value outside -1 to 1 shows that the writer stores floats unclipped; it is read back below.
  samples[1] = -1.5F;
  ASSERT_TRUE(writer->append(samples));
  ASSERT_TRUE(writer->finalize());
  const std::string bytes = read_all(dir / "a.wav");
  // 40000 floats of 4 bytes are 160000 bytes, after a 68-byte header.
  ASSERT_EQ(bytes.size(), 68 + 160000U);
  const auto expected = float_wav_header(2, 44100, 160000);
  EXPECT_EQ(bytes.substr(0, 68), std::string(expected.data(), 68));
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  // The RIFF size again leaves out the first 8 bytes: 68 + 160000 - 8 = 160060.
  EXPECT_EQ(u32(4), 160060U);
  EXPECT_EQ(u16(20), 0xFFFE);
  // 44100 frames * 2 channels * 4 bytes = 352800 bytes per second, and one frame is 8 bytes.
  EXPECT_EQ(u32(28), 352800U);
  EXPECT_EQ(u16(32), 8);
  // The channel mask has one bit per speaker: front left and front right give 3 for stereo, and
  // the mono header below has just bit 1.
  EXPECT_EQ(u32(40), 3U);
  EXPECT_EQ(bytes.substr(44, 16), std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));
  EXPECT_EQ(u32(64), 160000U);
  float second;
  // Byte 72 is 68 + 4, the second sample.
  std::memcpy(&second, bytes.data() + 72, 4);
  EXPECT_EQ(second, -1.5F);
  const auto mono = float_wav_header(1, 16000, 0);
  std::uint32_t rate_bytes;
  std::memcpy(&rate_bytes, mono.data() + 28, 4);
  EXPECT_EQ(rate_bytes, 64000U);
  EXPECT_EQ(mono[40], 1);

  // A writer dropped unfinished still sets the sizes of what it wrote.
  {
    // The inner scope destroys the writer before the file is read. Three floats then give 68 + 12
    // = 80 bytes.
    auto dropped = FloatWavWriter::create(fs::real_fs(), dir / "b.wav", 1, 16000);
    ASSERT_TRUE(dropped->append(std::vector<float>(3, 1.0F)));
  }
  const std::string partial = read_all(dir / "b.wav");
  ASSERT_EQ(partial.size(), 80U);
  std::uint32_t data_size;
  std::memcpy(&data_size, partial.data() + 64, 4);
  EXPECT_EQ(data_size, 12U);
}

TEST(FirstLoudWindow, CountsWindowsBeforeTheFirstLoudOne) {
  EXPECT_EQ(first_loud_window(windows(10, 7), kSpeechEnergyThreshold).windows_before, 10U);
  EXPECT_TRUE(first_loud_window(windows(0, 1), kSpeechEnergyThreshold).found);
  // Three quiet windows and 479 more samples, one short of a fourth window.
  EXPECT_FALSE(first_loud_window(windows(3, 0, 479), kSpeechEnergyThreshold).found);
  // A loud partial window at the end is not a window.
  std::vector<std::int16_t> partial(kSpeechWindowSamples + 479, 0);
  std::fill(partial.begin() + kSpeechWindowSamples, partial.end(), 20000);
  EXPECT_FALSE(first_loud_window(partial, kSpeechEnergyThreshold).found);
  // The threshold is reached, not exceeded: a window exactly at it counts.
  EXPECT_TRUE(first_loud_window(windows(0, 1), 480.0F * (8000.0F / 32768.0F) * (8000.0F / 32768.0F)).found);
}

TEST(CheckDictationWav, FindsSpeechAndWritesAPrivateCopy) {
  TempDir dir;
  // Ten quiet windows of 30 ms put the start of speech at 300 ms. Seven loud windows are enough to
  // count as speech, while the next test shows that six are not.
  const auto wav = pcm_wav(windows(10, 7, 100));
  auto check = check_dictation_wav(wav, dir.path());
  ASSERT_TRUE(check) << check.error();
  auto& speech = std::get<DictationSpeech>(*check);
  EXPECT_EQ(speech.offset_ms, 300U);
  // The path is copied out because the recording it comes from is destroyed below.
  const std::filesystem::path path = speech.recording.path();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(path.filename().string().starts_with("palisor_dictation_"));
  EXPECT_EQ(read_all(path), std::string(wav.begin(), wav.end()));
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  { DictationCheck dropped = std::move(check); }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CheckDictationWav, RejectsOrFindsNoSpeech) {
  struct Case {
    std::vector<std::uint8_t> wav;
    std::optional<std::string> rejected;  // none: no speech
  };
  std::vector<std::uint8_t> too_large(kMaxDictationWavBytes + 1, 0);
  // Exactly the largest size passes the size check: a silent recording of that length.
  const auto largest = pcm_wav(std::vector<std::int16_t>((kMaxDictationWavBytes - 44) / 2, 0));
  ASSERT_EQ(largest.size(), kMaxDictationWavBytes);
  const std::vector<Case> cases = {
      {pcm_wav(windows(0, 0, 479)), std::nullopt},
      {pcm_wav(windows(20, 6)), std::nullopt},
      {largest, std::nullopt},
      {too_large, "dictation audio is too large (9764097 bytes)"},
      {{}, "dictation audio must be a 16 kHz mono 16-bit WAV"},
      {pcm_wav({}, 1, 16000, 3, 32), "dictation audio must be a 16 kHz mono 16-bit WAV (got 1 channel(s), 16000 Hz, 32-bit Float)"},
      {pcm_wav({}, 2, 44100), "dictation audio must be a 16 kHz mono 16-bit WAV (got 2 channel(s), 44100 Hz, 16-bit Int)"},
      {pcm_wav({1}, 1, 16000, 1, 16, 4000), "failed to read dictation WAV: data chunk claims 4000 bytes, the file holds 2"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // A fresh capture per case keeps one case's warnings out of the next count.
    ScopedCapture capture;
    auto check = check_dictation_wav(c.wav, dir.path());
    if (c.rejected) {
      ASSERT_FALSE(check) << *c.rejected;
      EXPECT_EQ(check.error(), *c.rejected);
    } else {
      ASSERT_TRUE(check) << check.error();
      EXPECT_TRUE(std::holds_alternative<NoSpeech>(*check));
    }
    // Of these cases, just the empty input logs a warning, for its unreadable header. The
    // oversized input is zeros without a RIFF tag and still logs none, so its size has to be
    // checked before its header is parsed.
    const bool header_refused = c.wav.empty();
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kTarget).size(), header_refused ? 1U : 0U);
    // Neither a refusal nor a finding of no speech may leave a recording behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(CheckDictationWav, NumbersFilesAndSkipsTakenNames) {
  TempDir dir;
  const auto wav = pcm_wav(windows(0, 7));
  auto first = check_dictation_wav(wav, dir.path());
  auto second = check_dictation_wav(wav, dir.path());
  ASSERT_TRUE(first && second);
  const std::string a = std::get<DictationSpeech>(*first).recording.path().filename().string();
  const std::string b = std::get<DictationSpeech>(*second).recording.path().filename().string();
  // The names end in "_<number>.wav". The test reads the first number instead of assuming one,
  // since other tests in the same process may have used numbers already; stoull stops at the dot.
  const std::size_t cut = a.rfind('_') + 1;
  const std::uint64_t n = std::stoull(a.substr(cut));
  EXPECT_EQ(b, a.substr(0, cut) + std::to_string(n + 1) + ".wav");
  // A name already taken (here by a link) is neither followed nor overwritten.
  const auto taken = dir / (a.substr(0, cut) + std::to_string(n + 2) + ".wav");
  // The link leads to a file that does not exist. Opening the name through the link would create
  // "target", which the last check rules out.
  std::filesystem::create_symlink(dir / "target", taken);
  auto third = check_dictation_wav(wav, dir.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(std::get<DictationSpeech>(*third).recording.path().filename().string(),
            a.substr(0, cut) + std::to_string(n + 3) + ".wav");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(CheckDictationWav, AFailedWriteRemovesThePartialFile) {
  TempDir dir;
  fs::FaultyFs files;
  // The disk-full error strikes at the write, after the file has been created, so an empty folder
  // afterwards proves the cleanup.
  files.inject({.op = fs::FsOp::Write, .error_number = ENOSPC});
  auto check = check_dictation_wav(pcm_wav(windows(0, 7)), dir.path(), files);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "failed to write temp recording: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

ShortTranscription transcript(std::string text) {
  ShortTranscription t;
  t.text = std::move(text);
  return t;
}

// Stands in for the voice program: it records what it was called with and gives a prepared answer
// before returning. The function from transcriber() holds a pointer to this object, so the object
// must outlive it.
struct FakeVoice {
  explicit FakeVoice(std::expected<ShortTranscription, std::string> a) : answer(std::move(a)) {}
  std::expected<ShortTranscription, std::string> answer;
  int calls = 0;
  std::chrono::nanoseconds limit{};
  std::filesystem::path path;
  bool file_existed = false;
  ShortTranscriber transcriber() {
    return [this](const std::filesystem::path& p, std::string_view model, std::chrono::nanoseconds l, ShortDone done) {
      ++calls;
      limit = l;
      path = p;
      // Existence is noted during the call, because the recording is expected to be gone once the
      // answer has been handled.
      file_existed = std::filesystem::exists(p);
      EXPECT_EQ(model, "/models/small");
      done(answer);
    };
  }
};

// The dictation's answer; the fake transcriber answers at once, so it comes before this returns.
DictationOutcome dictate(const DictationRequest& request, const std::filesystem::path& folder,
                         const ShortTranscriber& transcribe) {
  std::optional<DictationOutcome> answer;
  // The callback writes to a local by reference, which is valid just because the answer arrives
  // before this call returns. A transcriber that answers later must not be used with this helper.
  transcribe_dictation(request, folder, transcribe, [&answer](DictationOutcome outcome) { answer = std::move(outcome); });
  if (!answer) return std::unexpected(std::string("no answer"));
  return std::move(*answer);
}

// Two quiet windows in front place the start of speech at 60 ms, the number expected in the log
// line below.
std::string speech_b64() { return base64::encode(pcm_wav(windows(2, 7))); }

TEST(TranscribeDictation, AnswersTextOrNoSpeechAndRemovesTheFile) {
  struct Case {
    std::expected<ShortTranscription, std::string> answer;
    std::expected<std::string, std::string> result;  // the answer's JSON, or the error text
    std::size_t warnings;
  };
  // A blank-audio error becomes an ordinary no-speech answer without a warning. Another error
  // passes through unchanged and is logged once.
  const std::vector<Case> cases = {
      {transcript("hello there"), R"({"kind":"text","text":"hello there"})", 0},
      {std::unexpected(std::string(kBlankAudio)), R"({"kind":"no_speech"})", 0},
      {std::unexpected(std::string("Voice sidecar closed unexpectedly after retries")),
       std::unexpected(std::string("Voice sidecar closed unexpectedly after retries")), 1},
  };
  TempDir dir;
  const std::string data = speech_b64();
  for (const Case& c : cases) {
    ScopedCapture capture;
    FakeVoice voice(c.answer);
    // The numbers are the clip's length, the delay from key press to recording, and the
    // microphone's share, all in milliseconds as the log line below prints them.
    auto result = dictate({data, "/models/small", 10000, 12, 34}, dir.path(), voice.transcriber());
    ASSERT_EQ(voice.calls, 1);
    EXPECT_TRUE(voice.file_existed);
    EXPECT_FALSE(std::filesystem::exists(voice.path));
    // 30000 ms plus a quarter of the clip's 10000 ms.
    EXPECT_EQ(voice.limit, std::chrono::milliseconds(32500));
    if (c.result) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(dictation_result_json(*result), *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.result.error());
    }
    const auto warns = capture.sink().messages(logging::Level::Warn, kTarget);
    ASSERT_EQ(warns.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warns[0], "[dictation] transcribe failed: " + c.result.error());
    }
    EXPECT_EQ(capture.sink().messages(logging::Level::Info, kTarget),
              std::vector<std::string>{"[dictation] recording began 12 ms after the key press (mic 34 ms); "
                                       "speech starts at 60 ms in a 10000 ms clip"});
  }
}

TEST(TranscribeDictation, FailsOrSkipsTheVoiceProgramBeforeTranscribing) {
  // 'A' is a valid base64 digit, so this text decodes: 13018796 / 4 * 3 = 9764097 bytes.
  std::string largest(kMaxDictationBase64Len, 'A');
  const std::string silent = base64::encode(pcm_wav(windows(30, 0)));
  struct Case {
    std::string data;
    std::expected<std::string, std::string> result;
    std::vector<std::string> warnings;
  };
  // Text one character too long is refused before decoding, and a decoding error also logs
  // nothing; warnings begin once there are bytes to check. White space is not trimmed, so one
  // trailing newline spoils the length, which must be a multiple of 4.
  const std::vector<Case> cases = {
      {largest + "A", std::unexpected(std::string("dictation audio is too large (13018797 base64 bytes)")), {}},
      // Exactly the largest text passes and is decoded: unpadded, it is one byte over the check's limit.
      {largest, std::unexpected(std::string("dictation audio is too large (9764097 bytes)")),
       {"[dictation] recording rejected: dictation audio is too large (9764097 bytes)"}},
      {"", std::unexpected(std::string("dictation audio must be a 16 kHz mono 16-bit WAV")),
       {"[dictation] WAV header rejected: not a RIFF file",
        "[dictation] recording rejected: dictation audio must be a 16 kHz mono 16-bit WAV"}},
      {speech_b64() + "\n", std::unexpected("base64 decode failed: Invalid input length: " + std::to_string(speech_b64().size() + 1)), {}},
      {"UklGRg=", std::unexpected(std::string("base64 decode failed: Invalid input length: 7")), {}},
      {silent, R"({"kind":"no_speech"})", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ScopedCapture capture;
    FakeVoice voice(transcript("x"));
    auto result = dictate({c.data, "/models/small", 0, 0, 0}, dir.path(), voice.transcriber());
    EXPECT_EQ(voice.calls, 0);
    if (c.result) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(dictation_result_json(*result), *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.result.error());
    }
    // Comparing the whole list also fixes the order: the header's warning comes before the
    // recording's.
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kTarget), c.warnings);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(TranscribeDictation, TimeLimitGrowsWithTheClipUpTo305Seconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(dictation_time_limit(0), milliseconds(30000));
  EXPECT_EQ(dictation_time_limit(10000), milliseconds(32500));
  // 30000 + 305000 / 4 = 106250. Longer clips stay at that value, and the largest 64-bit duration
  // must land there too instead of wrapping round.
  EXPECT_EQ(dictation_time_limit(305000), milliseconds(106250));
  EXPECT_EQ(dictation_time_limit(400000), milliseconds(106250));
  EXPECT_EQ(dictation_time_limit(UINT64_MAX), milliseconds(106250));
}

TEST(CheckDictationWav, EspeakSpeechIsSpeechAndSixtyDecibelsDownIsNone) {
  if (!palisor::testing::have_espeak_ng()) GTEST_SKIP() << palisor::testing::kNoEspeakNg;
  TempDir dir;
  // Recordings go to their own folder, apart from the source clips.
  TempDir temp;
  const std::filesystem::path made = dir / "speech16k.wav";
  palisor::testing::run_ffmpeg({"-i", palisor::testing::espeak_speech(dir.path()).string(), "-ar", "16000", "-ac", "1", "-c:a",
                       "pcm_s16le", "-y", made.string()});
  const std::vector<std::uint8_t> speech = palisor::testing::read_bytes(made);
  const std::vector<std::int16_t> samples = read_wav_samples_i16(speech, read_wav_header(speech).value()).value();
  // Over two seconds of samples rules out an empty or cut-off conversion before the checks that
  // rely on it.
  ASSERT_GT(samples.size(), 2U * 16000U);
  // 16000 samples per second are 16 per millisecond.
  const std::uint64_t duration_ms = samples.size() / 16;

  // Speech as ffmpeg wrote it (its header holds a LIST chunk) is copied byte for byte.
  auto check = check_dictation_wav(speech, temp.path());
  ASSERT_TRUE(check) << check.error();
  const auto& found = std::get<DictationSpeech>(*check);
  EXPECT_EQ(read_all(found.recording.path()), std::string(speech.begin(), speech.end()));
  EXPECT_LT(found.offset_ms, 1000U);
  // 600 ms of silence in front (20 windows) move the start by as much.
  std::vector<std::int16_t> delayed(20 * kSpeechWindowSamples, 0);
  delayed.insert(delayed.end(), samples.begin(), samples.end());
  auto later = check_dictation_wav(pcm_wav(delayed), temp.path());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(std::get<DictationSpeech>(*later).offset_ms, found.offset_ms + 600);

  // The same speech 60 dB down is no speech: answered without the voice program and without a file.
  std::vector<std::int16_t> quiet;
  // A factor of 0.001 is 60 dB down. The loudest possible sample becomes 33, so a window's energy
  // stays below 480 * (33 / 32768)^2, about 0.0005.
  for (const std::int16_t s : samples) quiet.push_back(static_cast<std::int16_t>(std::lround(s * 0.001)));
  // Capturing starts here so that log lines from the checks above are not counted.
  ScopedCapture capture;
  FakeVoice unused(transcript("x"));
  TempDir empty;
  auto none = dictate({base64::encode(pcm_wav(quiet)), "/models/small", duration_ms, 0, 0}, empty.path(),
                                   unused.transcriber());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(dictation_result_json(*none), R"({"kind":"no_speech"})");
  EXPECT_EQ(unused.calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kTarget),
            std::vector<std::string>{"[dictation] recording began 0 ms after the key press (mic 0 ms); no speech in a " +
                                     std::to_string(duration_ms) + " ms clip"});
}

TEST(VoiceTempFolder, IsCreatedPrivateAndRefusesALink) {
  TempDir dir;
  auto folder = voice_temp_folder(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "voice-temp");
  // The folder is opened up to others first, to show that a second call accepts an existing folder
  // and sets it back to 0700.
  std::filesystem::permissions(*folder, std::filesystem::perms(0755));
  ASSERT_TRUE(voice_temp_folder(dir.path()));
  EXPECT_EQ(std::filesystem::status(*folder).permissions(), std::filesystem::perms(0700));

  TempDir other;
  std::filesystem::create_directory(other / "elsewhere");
  // The link leads to a real folder that this user owns, and is refused all the same because the
  // name itself is a link.
  std::filesystem::create_directory_symlink(other / "elsewhere", other / "voice-temp");
  auto linked = voice_temp_folder(other.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (other / "voice-temp").string() + " is not a folder of this user");
}

}  // namespace
}  // namespace palisor::voice

// Two costs of the voice commands, each against the least such work can cost:
// - decoding a 10-minute 44.1 kHz stereo AAC-LC MP4 with decode_voice_clip, against ffmpeg's own
//   decode of the same file to a float WAV (the ffmpeg program, started for each run);
// - the dictation check of a 305 s 16 kHz recording that holds speech-level sound (which writes its
//   temporary copy), against writing the recording's bytes to a file of the same folder.
// Each timed iteration also times its floor and reports the ratio.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "bench/seconds_of.hpp"
#include "platform/process/child_process.hpp"
#include "voice/clip_decoding.hpp"
#include "voice/dictation.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Two inputs are made once, an encoded clip and a synthesized recording, and the voice code is
// timed on them beside a reference. Each timing method of the fixture does one run and returns its
// seconds, with file removal left outside the measured part. against_floor takes two of these
// methods as member pointers, reports the first as the iteration's time and sums both for the
// ratio. A failed ffmpeg run, decode or speech check throws, so no time is recorded for it.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-nostdin", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = process::run_child(process::ChildRequest{"/usr/bin/ffmpeg", all, 600s});
  if (!ran || ran->exit_status != 0) throw std::runtime_error("ffmpeg failed: " + (ran ? ran->stderr_tail : ""));
}

// The stream-buffer iterators take raw bytes and skip no white space. A file that cannot be opened
// gives an empty vector.
std::vector<std::uint8_t> read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns the temporary folder and both inputs. The clip is held twice, in memory for our decoder and
// on disk for ffmpeg, with the same bytes. The timing methods are const and leave the inputs
// unchanged, so each iteration sees the same work.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so root_ can be set from the
    // pattern only after it succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // The dictation check and plain_write both get this folder, so their writes land on the same
    // file system.
    auto folder = voice::voice_temp_folder(root_);
    if (!folder) throw std::runtime_error(folder.error());
    temp_folder_ = *folder;

    bench::phase("encoding 10 minutes of a 44.1 kHz stereo tone with noise as AAC-LC in MP4 (ffmpeg)");
    clip_path_ = root_ / "clip.m4a";
    // The tone and the pink noise are two inputs mixed into one and then laid out as stereo, each
    // 600 s long.
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=600", "-f", "lavfi", "-i",
                "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=600", "-filter_complex",
                "[0][1]amix=inputs=2,aformat=channel_layouts=stereo", "-c:a", "aac", "-b:a", "128k", "-y",
                clip_path_.string()});
    clip_ = read_all(clip_path_);

    bench::phase("making a 305 s 16 kHz mono 16-bit recording of speech-level noise");
    // The fixed seed gives the same samples on every run of one build, so timings can be compared.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0F, 3000.0F);
    const std::size_t samples = 305 * 16000;
    // 305 s at 16,000 samples is 4,880,000 samples, or 9,760,000 bytes; with the 44-byte header
    // the recording is 9,760,044 bytes.
    recording_.resize(44 + samples * 2);
    // memcpy writes the integers in the host's byte order, which matches WAV's little-endian
    // fields on a little-endian machine.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(recording_.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(recording_.data() + at, &v, 2); };
    std::memcpy(recording_.data(), "RIFF", 4);
    // The RIFF length leaves out the first 8 bytes: 9,760,044 - 8 = 9,760,036.
    put32(4, static_cast<std::uint32_t>(recording_.size() - 8));
    std::memcpy(recording_.data() + 8, "WAVEfmt ", 8);
    // The format chunk is 16 bytes long: PCM, one channel, 16,000 samples a second, 16,000 × 2 =
    // 32,000 bytes a second, 2 bytes per frame, 16 bits per sample. These fields must agree with
    // the samples written below.
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 16000);
    put32(28, 32000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(recording_.data() + 36, "data", 4);
    put32(40, static_cast<std::uint32_t>(samples * 2));
    for (std::size_t i = 0; i < samples; ++i) {
      // Converting a float outside the 16-bit range to an integer is undefined, so the value is
      // clamped first, rare as such a sample is at a deviation of 3,000.
      const auto value = static_cast<std::int16_t>(std::clamp(noise(random), -32768.0F, 32767.0F));
      std::memcpy(recording_.data() + 44 + 2 * i, &value, 2);
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  double decode() const {
    const stdfs::path wav = root_ / "ours.wav";
    const double seconds = bench::seconds_of([&] {
      if (auto decoded = voice::decode_voice_clip(clip_, wav); !decoded) throw std::runtime_error(decoded.error());
    });
    stdfs::remove(wav);
    return seconds;
  }
  // The time includes starting the ffmpeg process and reading the clip from disk.
  double ffmpeg_decode() const {
    const stdfs::path wav = root_ / "ffmpeg.wav";
    const double seconds = bench::seconds_of([&] {
      run_ffmpeg({"-i", clip_path_.string(), "-map", "0:a:0", "-c:a", "pcm_f32le", "-y", wav.string()});
    });
    stdfs::remove(wav);
    return seconds;
  }

  double check() const {
    std::optional<voice::DictationCheck> kept;
    std::vector<std::uint8_t> decoded = recording_;  // the command moves its decoded bytes in
    const double seconds = bench::seconds_of([&] {
      kept.emplace(voice::check_dictation_wav(std::move(decoded), temp_folder_));
      // The first dereference opens the optional and the second the check's own result. Any
      // verdict but speech throws, since its time would stand for different work.
      if (!*kept || !std::holds_alternative<voice::DictationSpeech>(**kept)) {
        throw std::runtime_error("the recording was not taken for speech");
      }
    });
    return seconds;  // the temporary copy goes with `kept`, outside the timed part
  }
  double plain_write() const {
    const stdfs::path copy = temp_folder_ / "plain.wav";
    const double seconds = bench::seconds_of([&] {
      // The stream lives inside the lambda, so its final flush and close are part of the measured
      // time. Nothing is synced to disk.
      std::ofstream out(copy, std::ios::binary);
      out.write(reinterpret_cast<const char*>(recording_.data()), static_cast<std::streamsize>(recording_.size()));
    });
    stdfs::remove(copy);
    return seconds;
  }

  double clip_mib() const { return static_cast<double>(clip_.size()) / 1048576.0; }

 private:
  stdfs::path root_;
  stdfs::path temp_folder_;
  stdfs::path clip_path_;
  std::vector<std::uint8_t> clip_;
  std::vector<std::uint8_t> recording_;
};

// Built on the first call, which the benchmarks make before their loops, so encoding and synthesis
// stay out of the timings. Later benchmarks reuse it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FfmpegDecodeToFloatWav(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(f.ffmpeg_decode());
  state.counters["clip_MiB"] = f.clip_mib();
}

// Times `ours` in each iteration and its floor beside it, outside the timing; reports the ratio.
void against_floor(benchmark::State& state, double (Fixture::*ours)() const, double (Fixture::*floor)() const,
                   const char* ratio_name) {
  Fixture& f = fixture();
  double ours_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const double seconds = (f.*ours)();
    ours_total += seconds;
    // Only our seconds become the iteration's time. The pause below keeps the floor's work out of
    // the CPU time as well.
    state.SetIterationTime(seconds);
    state.PauseTiming();
    floor_total += (f.*floor)();
    state.ResumeTiming();
  }
  // The ratio is of sums: two passes of 2.0 s and 2.2 s against a floor total of 4.0 s give 1.05.
  // A zero floor total reports 0 and avoids the division.
  state.counters[ratio_name] = floor_total > 0 ? ours_total / floor_total : 0;
}

void BM_DecodeVoiceClip10Min(benchmark::State& state) {
  against_floor(state, &Fixture::decode, &Fixture::ffmpeg_decode, "ratio_to_ffmpeg");
}

void BM_CheckDictationWav305s(benchmark::State& state) {
  against_floor(state, &Fixture::check, &Fixture::plain_write, "ratio_to_write");
}

}  // namespace
}  // namespace palisor

// UseManualTime is needed on all three, because their bodies report seconds through
// SetIterationTime.
BENCHMARK(palisor::BM_FfmpegDecodeToFloatWav)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(palisor::BM_DecodeVoiceClip10Min)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(palisor::BM_CheckDictationWav305s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

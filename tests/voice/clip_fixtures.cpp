/*
 * Makes audio clips by running ffmpeg and espeak-ng as child processes, and reads files back as
 * bytes, floats or WAV header fields. Both clip makers pass their input arguments to encode_clip,
 * which adds the AAC options and hands the list to run_ffmpeg; speech clips first get their source
 * from espeak_speech. A failed program is recorded as a test failure, yet the path is still
 * returned.
 */
#include "clip_fixtures.hpp"

#include "platform/process/child_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace palisor::testing {

using namespace std::chrono_literals;

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-nostdin", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = process::run_child(process::ChildRequest{"/usr/bin/ffmpeg", all, 300s});
  // ASSERT_TRUE returns from this function alone, so the caller keeps running after a failed
  // ffmpeg run.
  ASSERT_TRUE(ran && ran->exit_status == 0) << (ran ? ran->stderr_tail : ran.error().message);
}

namespace {

constexpr const char* kEspeakNg = "/usr/bin/espeak-ng";

// `input` (ffmpeg's input arguments) as AAC-LC at `rate` Hz with `channels` channels.
std::filesystem::path encode_clip(std::vector<std::string> args, const std::filesystem::path& path, int rate,
                                  int channels, const std::vector<std::string>& extra) {
  // ffmpeg applies options to the next file named, so these must stand after the input and before
  // the output path.
  args.insert(args.end(), {"-ar", std::to_string(rate), "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "64k"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-y", path.string()});
  run_ffmpeg(args);
  return path;
}

}  // namespace

std::filesystem::path make_tone_clip(const std::filesystem::path& path, int rate, int channels, double seconds,
                                     const std::vector<std::string>& extra) {
  return encode_clip({"-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds)},
                     path, rate, channels, extra);
}

bool have_espeak_ng() { return ::access(kEspeakNg, X_OK) == 0; }

std::filesystem::path espeak_speech(const std::filesystem::path& dir) {
  const std::filesystem::path wav = dir / "espeak_speech.wav";
  // Clips made in one folder share a single espeak-ng run.
  if (std::filesystem::exists(wav)) return wav;
  auto ran = process::run_child(process::ChildRequest{
      kEspeakNg, {"-w", wav.string(), "The quick brown fox jumps over the lazy dog."}, 60s});
  EXPECT_TRUE(ran && ran->exit_status == 0) << (ran ? ran->stderr_tail : ran.error().message);
  return wav;
}

std::filesystem::path make_speech_clip(const std::filesystem::path& path, int rate, int channels,
                                       const std::vector<std::string>& extra) {
  return encode_clip({"-i", espeak_speech(path.parent_path()).string()}, path, rate, channels, extra);
}

std::vector<float> ffmpeg_float_decode(const std::filesystem::path& clip, const std::filesystem::path& scratch) {
  const std::filesystem::path raw = scratch / (clip.filename().string() + ".f32");
  run_ffmpeg({"-i", clip.string(), "-map", "0:a:0", "-f", "f32le", "-c:a", "pcm_f32le", "-y", raw.string()});
  const std::vector<std::uint8_t> bytes = read_bytes(raw);
  // Division drops an incomplete last sample: 10 bytes give 2 floats, and 8 bytes are copied.
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FloatWav read_float_wav(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  FloatWav wav;
  // The samples start at byte 68, and the last header field read below covers bytes 64 to 67, so
  // this check keeps the lookups in range.
  if (bytes.size() < 68) {
    ADD_FAILURE() << path << " holds " << bytes.size() << " bytes";
    return wav;
  }
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
    // The top byte is widened before its shift, because 128 or more shifted left by 24 does not
    // fit in an int.
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  wav.riff_size = u32(4);
  wav.format_tag = u16(20);
  wav.channels = u16(22);
  wav.sample_rate = u32(24);
  wav.bytes_per_second = u32(28);
  wav.block_align = u16(32);
  wav.channel_mask = u32(40);
  wav.data_size = u32(64);
  // The count comes from the file's length, not from data_size, so a test can compare the header's
  // claim with what is there.
  wav.samples.resize((bytes.size() - 68) / 4);
  std::memcpy(wav.samples.data(), bytes.data() + 68, wav.samples.size() * 4);
  return wav;
}

}  // namespace palisor::testing

#include "clip_fixtures.hpp"

#include "platform/process/child_process.hpp"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(ran && ran->exit_status == 0) << (ran ? ran->stderr_tail : ran.error().message);
}

std::filesystem::path make_tone_clip(const std::filesystem::path& path, int rate, int channels, double seconds,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds),
                                   "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "64k"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-y", path.string()});
  run_ffmpeg(args);
  return path;
}

std::vector<float> ffmpeg_float_decode(const std::filesystem::path& clip, const std::filesystem::path& scratch) {
  const std::filesystem::path raw = scratch / (clip.filename().string() + ".f32");
  run_ffmpeg({"-i", clip.string(), "-map", "0:a:0", "-f", "f32le", "-c:a", "pcm_f32le", "-y", raw.string()});
  const std::vector<std::uint8_t> bytes = read_bytes(raw);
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
  if (bytes.size() < 68) {
    ADD_FAILURE() << path << " holds " << bytes.size() << " bytes";
    return wav;
  }
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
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
  wav.samples.resize((bytes.size() - 68) / 4);
  std::memcpy(wav.samples.data(), bytes.data() + 68, wav.samples.size() * 4);
  return wav;
}

}  // namespace palisor::testing

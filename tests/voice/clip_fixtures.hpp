// Voice clips made in the test by Debian's ffmpeg (AAC-LC tones or espeak-ng speech in MP4 or
// ADTS), ffmpeg's own float decode of a clip for comparison, and readers of the float WAV the
// decoder writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace palisor::testing {

// Runs ffmpeg with these arguments (after "-nostdin -loglevel error"); fails the test when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// A tone of `seconds` at `rate` Hz with `channels` channels, AAC-LC, written to `path`; the
// container follows the extension (".m4a" MP4, ".aac" ADTS). `extra` goes before the output.
std::filesystem::path make_tone_clip(const std::filesystem::path& path, int rate, int channels, double seconds,
                                     const std::vector<std::string>& extra = {});

// Whether espeak-ng is installed; a test that needs speech skips with kNoEspeakNg without it.
bool have_espeak_ng();
inline constexpr const char* kNoEspeakNg = "espeak-ng is not installed (/usr/bin/espeak-ng)";

// A sentence spoken by espeak-ng (22050 Hz mono 16-bit WAV, about 2.8 s), made once in `dir`.
std::filesystem::path espeak_speech(const std::filesystem::path& dir);

// That speech converted by ffmpeg as make_tone_clip converts its tone.
std::filesystem::path make_speech_clip(const std::filesystem::path& path, int rate, int channels,
                                       const std::vector<std::string>& extra = {});

// ffmpeg's decode of the first audio track of `clip` as interleaved 32-bit floats.
std::vector<float> ffmpeg_float_decode(const std::filesystem::path& clip, const std::filesystem::path& scratch);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// The fields of a 32-bit float EXTENSIBLE WAV header and its samples.
struct FloatWav {
  std::uint32_t riff_size = 0;
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint16_t block_align = 0;
  std::uint32_t channel_mask = 0;
  std::uint32_t data_size = 0;
  std::vector<float> samples;
};
FloatWav read_float_wav(const std::filesystem::path& path);

}  // namespace palisor::testing

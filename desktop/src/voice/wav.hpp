// RIFF WAVE files: a reader of the header and 16-bit samples of a recording in memory (format tags
// PCM, IEEE float and EXTENSIBLE), and a writer of 32-bit float files with the 68-byte EXTENSIBLE
// header. Own code: the header bytes and the reader's texts are fixed here. Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace palisor::voice {

enum class SampleKind { Int, Float };

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleKind kind = SampleKind::Int;
};

// A parsed header: the format and where the "data" chunk's bytes lie in the buffer. `data_size`
// is the size the chunk claims, which may run past the end of the buffer.
struct WavLayout {
  WavFormat format;
  std::size_t data_offset = 0;
  std::uint32_t data_size = 0;
};

// The "RIFF"/"WAVE" header with a "fmt " chunk before the "data" chunk; other chunks are skipped.
std::expected<WavLayout, std::string> read_wav_header(std::span<const std::uint8_t> file);

// The bytes of the data chunk, for reading as 16-bit samples; fails when the chunk claims more
// bytes than the buffer holds or an odd number of bytes.
std::expected<std::span<const std::uint8_t>, std::string> wav_data_i16(std::span<const std::uint8_t> file,
                                                                       const WavLayout& layout);

// The data chunk as signed 16-bit little-endian samples; fails as wav_data_i16 does.
std::expected<std::vector<std::int16_t>, std::string> read_wav_samples_i16(std::span<const std::uint8_t> file,
                                                                          const WavLayout& layout);

inline constexpr std::size_t kFloatWavHeaderBytes = 68;

// The EXTENSIBLE float header for `channels` × `sample_rate` with both sizes given.
std::array<char, kFloatWavHeaderBytes> float_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                                        std::uint32_t data_bytes);

// Writes a 32-bit float WAV: the header (sizes 0) at creation, samples through a buffer, the two
// sizes at finalisation. Destroying an unfinalised writer sets the sizes for what was written,
// ignoring errors, and closes the file.
class FloatWavWriter {
 public:
  static std::expected<FloatWavWriter, std::string> create(fs::FsOps& files, const std::filesystem::path& path,
                                                           std::uint16_t channels, std::uint32_t sample_rate);
  FloatWavWriter(FloatWavWriter&&) noexcept;
  FloatWavWriter& operator=(FloatWavWriter&&) = delete;
  ~FloatWavWriter();

  std::uint16_t channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::expected<void, std::string> append(std::span<const float> samples);
  std::expected<void, std::string> finalize();

 private:
  FloatWavWriter(fs::FsOps& files, fs::File file, std::uint16_t channels, std::uint32_t sample_rate);
  std::expected<void, std::string> flush();
  std::expected<void, std::string> write_sizes();

  fs::FsOps* files_;
  fs::File file_;
  std::uint16_t channels_;
  std::uint32_t sample_rate_;
  std::uint64_t written_ = 0;  // sample bytes written to the file
  std::string buffer_;
  bool finished_ = false;
};

}  // namespace palisor::voice

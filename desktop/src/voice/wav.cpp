/*
 * Reads the layout of a WAV file held in memory and writes 32-bit float WAV files piece by piece.
 * For reading, read_wav_header walks the chunks to find the format and the data position, and the
 * sample functions then check that position against the bytes present. For writing, FloatWavWriter
 * puts down a header with zero sizes, gathers samples in a buffer, and fills in the sizes at the
 * end from the count of bytes flushed. finalize() reports failures, while the destructor closes an
 * unfinished file without reporting any.
 */
#include "voice/wav.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace palisor::voice {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Little-endian read without a bounds check: the caller must have made sure that at + 1 lies
// inside b.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before its shift, so the top one is shifted as unsigned. The bytes 44 AC 00
// 00 give 0xAC44, which is 44100.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
// Compares exactly four bytes, so b must hold four from at onward and tag must be at least four
// long; "fmt " needs its trailing space.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
  return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

void put_u16(char* to, std::uint16_t v) {
  to[0] = static_cast<char>(v & 0xFF);
  to[1] = static_cast<char>(v >> 8);
}
void put_u32(char* to, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads only the fields the layout needs; the byte rate and block align at offsets 8 to 13 are
// passed over unchecked.
std::expected<WavFormat, std::string> parse_fmt(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < 16) return std::unexpected(fmt::format("fmt chunk too short ({} bytes)", chunk.size()));
  WavFormat format;
  std::uint16_t tag = u16_at(chunk, 0);
  format.channels = u16_at(chunk, 2);
  format.sample_rate = u32_at(chunk, 4);
  format.bits_per_sample = u16_at(chunk, 14);
  if (tag == kTagExtensible) {
    // cbSize 22, valid bits, channel mask, then the sub-format GUID whose first two bytes are the tag.
    if (chunk.size() < 40 || u16_at(chunk, 16) < 22)
      return std::unexpected(std::string("extensible fmt chunk too short"));
    // Offset 24 is the 16 basic bytes plus 2 for cbSize, 2 for the valid bits and 4 for the
    // channel mask.
    tag = u16_at(chunk, 24);
  }
  if (tag == kTagPcm) {
    format.kind = SampleKind::Int;
  } else if (tag == kTagFloat) {
    format.kind = SampleKind::Float;
  } else {
    return std::unexpected(fmt::format("unsupported format tag {:#06x}", tag));
  }
  if (format.channels == 0) return std::unexpected(std::string("no channels"));
  if (format.sample_rate == 0) return std::unexpected(std::string("sample rate 0"));
  // Only whole-byte sample sizes pass: 16, 24 and 32 do, 0 and 12 do not.
  if (format.bits_per_sample == 0 || format.bits_per_sample % 8 != 0)
    return std::unexpected(fmt::format("unsupported bits per sample {}", format.bits_per_sample));
  return format;
}

}  // namespace

// The walk ends at the data chunk, so whatever follows it is not looked at. A format chunk must
// come earlier, and exactly one is accepted.
std::expected<WavLayout, std::string> read_wav_header(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || !tag_at(file, 0, "RIFF")) return std::unexpected(std::string("not a RIFF file"));
  if (!tag_at(file, 8, "WAVE")) return std::unexpected(std::string("RIFF form type is not WAVE"));
  std::optional<WavFormat> format;
  std::size_t at = 12;
  while (true) {
    // at never exceeds file.size() here, so the subtraction cannot wrap; the 12-byte check above
    // and the one at the loop's end ensure it.
    if (file.size() - at < 8) return std::unexpected(std::string("no data chunk"));
    const std::uint32_t size = u32_at(file, at + 4);
    const std::size_t body = at + 8;
    if (tag_at(file, at, "data")) {
      if (!format) return std::unexpected(std::string("data chunk before fmt chunk"));
      // The claimed size is returned unchecked, unlike those of other chunks, so a data chunk may
      // claim more than the span holds; wav_data_i16 makes that check.
      return WavLayout{*format, body, size};
    }
    if (size > file.size() - body) return std::unexpected(fmt::format("chunk at offset {} runs past the end", at));
    if (tag_at(file, at, "fmt ")) {
      if (format) return std::unexpected(std::string("second fmt chunk"));
      auto parsed = parse_fmt(file.subspan(body, size));
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      format = *parsed;
    }
    // Chunks are padded to an even size.
    at = body + size + (size & 1U);
    // Padding can step one past the end: a chunk of 5 bytes that closes the file moves at by 6.
    if (at > file.size()) return std::unexpected(std::string("no data chunk"));
  }
}

// Returns a view into file, valid only as long as those bytes are. The layout's format is not
// looked at, so the caller must know that the samples are 16-bit integers.
std::expected<std::span<const std::uint8_t>, std::string> wav_data_i16(std::span<const std::uint8_t> file,
                                                                       const WavLayout& layout) {
  // The min keeps this at 0 when the offset lies past the end, where a plain subtraction would
  // wrap to a huge count.
  const std::size_t available = file.size() - std::min(layout.data_offset, file.size());
  if (layout.data_size > available)
    return std::unexpected(fmt::format("data chunk claims {} bytes, the file holds {}", layout.data_size, available));
  if (layout.data_size % 2 != 0) return std::unexpected(fmt::format("data chunk of {} bytes is not whole samples", layout.data_size));
  return file.subspan(layout.data_offset, layout.data_size);
}

std::expected<std::vector<std::int16_t>, std::string> read_wav_samples_i16(std::span<const std::uint8_t> file,
                                                                          const WavLayout& layout) {
  auto data = wav_data_i16(file, layout);
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<std::int16_t> samples(data->size() / 2);
  // Assembled byte by byte, so neither the machine's byte order nor the alignment of the data
  // matters.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(u16_at(*data, 2 * i));
  return samples;
}

std::array<char, kFloatWavHeaderBytes> float_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                                        std::uint32_t data_bytes) {
  std::array<char, kFloatWavHeaderBytes> h{};
  char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes, so 800 data bytes give 860. With no data yet
  // it stays 0 as a placeholder for write_sizes().
  put_u32(p + 4, data_bytes == 0 ? 0 : data_bytes + static_cast<std::uint32_t>(kFloatWavHeaderBytes - 8));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 40);
  put_u16(p + 20, kTagExtensible);
  put_u16(p + 22, channels);
  put_u32(p + 24, sample_rate);
  // For two channels at 48000 Hz this is 384000 bytes a second, and the block align below is 8.
  put_u32(p + 28, sample_rate * channels * 4U);
  put_u16(p + 32, static_cast<std::uint16_t>(channels * 4U));
  put_u16(p + 34, 32);
  // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
  put_u16(p + 36, 22);
  put_u16(p + 38, 32);
  const unsigned mask_bits = std::min<unsigned>(channels, 18);
  // Sets one bit per channel from the lowest up: two channels give 3. From 18 channels on the mask
  // stays at 0x3FFFF.
  put_u32(p + 40, static_cast<std::uint32_t>((std::uint64_t{1} << mask_bits) - 1));
  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 00000003-0000-0010-8000-00AA00389B71.
  constexpr std::array<unsigned char, 16> kIeeeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(p + 44, kIeeeFloat.data(), kIeeeFloat.size());
  std::memcpy(p + 60, "data", 4);
  put_u32(p + 64, data_bytes);
  return h;
}

FloatWavWriter::FloatWavWriter(fs::FsOps& files, fs::File file, std::uint16_t channels, std::uint32_t sample_rate)
    : files_(&files), file_(std::move(file)), channels_(channels), sample_rate_(sample_rate) {
  buffer_.reserve(kWriteBuffer);
}

// The source is marked finished, so its destructor leaves the file to the new owner.
FloatWavWriter::FloatWavWriter(FloatWavWriter&& other) noexcept
    : files_(other.files_),
      file_(std::move(other.file_)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      written_(other.written_),
      buffer_(std::move(other.buffer_)),
      finished_(std::exchange(other.finished_, true)) {}

// The writer is built only after the header is on disk, so samples follow directly behind it. The
// header's bytes are not added to written_, which counts sample data alone.
std::expected<FloatWavWriter, std::string> FloatWavWriter::create(fs::FsOps& files, const std::filesystem::path& path,
                                                                  std::uint16_t channels, std::uint32_t sample_rate) {
  fs::OpenOptions options;
  options.truncate = true;
  options.follow_links = false;
  auto file = files.open(path, options);
  if (!file) return std::unexpected(std::move(file.error().message));
  const auto header = float_wav_header(channels, sample_rate, 0);
  if (auto wrote = files.write_all(*file, std::string_view(header.data(), header.size())); !wrote)
    return std::unexpected(std::move(wrote.error().message));
  return FloatWavWriter(files, std::move(*file), channels, sample_rate);
}

// Covers a writer dropped without finalize(): buffered samples and sizes are still attempted, but
// failures go unreported and the file is not synced.
FloatWavWriter::~FloatWavWriter() {
  if (finished_ || !file_.is_open()) return;
  (void)flush();
  (void)write_sizes();
  (void)files_->close(file_);
}

// written_ grows only after a successful write, so the sizes stored later do not count bytes whose
// write failed.
std::expected<void, std::string> FloatWavWriter::flush() {
  if (buffer_.empty()) return {};
  auto wrote = files_->write_all(file_, buffer_);
  if (!wrote) return std::unexpected(std::move(wrote.error().message));
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

// Samples may stay in the buffer after a success, so a write error can surface in a later append()
// or in finalize(). Appending 25000 samples to an empty buffer writes 65536 bytes and keeps 34464.
std::expected<void, std::string> FloatWavWriter::append(std::span<const float> samples) {
  if constexpr (std::endian::native == std::endian::little) {
    // The file's byte order: the samples' bytes go in as they are, a buffer's worth at a time.
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
      // After a failed flush the buffer is still full and count is 0, so the next call with
      // samples tries the flush again before taking more.
      const std::size_t count = std::min(left, kWriteBuffer - std::min(buffer_.size(), kWriteBuffer));
      buffer_.append(bytes, count);
      bytes += count;
      left -= count;
      if (buffer_.size() >= kWriteBuffer) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }
  for (const float sample : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    char bytes[4];
    put_u32(bytes, bits);
    buffer_.append(bytes, 4);
    if (buffer_.size() >= kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

// Call it after flush(), since bytes still in the buffer are not in written_.
std::expected<void, std::string> FloatWavWriter::write_sizes() {
  // Capped so that adding 60 for the RIFF size still fits 32 bits; a longer recording is stored
  // with the capped size.
  const auto data = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(written_, std::numeric_limits<std::uint32_t>::max() - kFloatWavHeaderBytes));
  char riff[4];
  char size[4];
  put_u32(riff, data + static_cast<std::uint32_t>(kFloatWavHeaderBytes - 8));
  put_u32(size, data);
  for (const auto& [offset, bytes] : {std::pair{4U, riff}, std::pair{64U, size}}) {
    auto wrote = files_->write_at(file_, offset, std::string_view(bytes, 4));
    if (!wrote) return std::unexpected(std::move(wrote.error().message));
  }
  return {};
}

// Marked finished before the first step, so the destructor does not repeat the work even when a
// step fails. The sizes go in after the last samples and before the sync, which then covers both.
std::expected<void, std::string> FloatWavWriter::finalize() {
  finished_ = true;
  if (auto flushed = flush(); !flushed) return flushed;
  if (auto sized = write_sizes(); !sized) return sized;
  if (auto synced = files_->sync_file(file_); !synced) return std::unexpected(std::move(synced.error().message));
  if (auto closed = files_->close(file_); !closed) return std::unexpected(std::move(closed.error().message));
  return {};
}

}  // namespace palisor::voice

/*
 * Turns an AAC clip held in memory into a float WAV: the ADTS headers of a private copy are
 * rewritten, a packet reader is opened over that copy, and its packets are pulled one by one and
 * their samples appended. The packet loop sees only the ClipPacketSource interface. Corrupt
 * packets are skipped and judged by their share once the data ends; other failures end the work at
 * once with an error text.
 */
#include "voice/clip_decoding.hpp"

#include "core/io_ports.hpp"
#include "voice/aac_reader.hpp"
#include "voice/wav.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace palisor::voice {

void normalize_adts_headers(std::span<std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  if (length < 7) return;
  std::size_t p = 0;
  // Each pass starts with at least 7 bytes left: the length check below keeps it so.
  while (bytes[p] == 0xFF && bytes[p + 1] >= 0xF0) {
    bytes[p + 1] &= static_cast<std::uint8_t>(~0x08U);
    // The frame length, header included, is a 13-bit number spread over three bytes. With low bits
    // 0 in the fourth byte, then 0x20 and 0x60, it is 0 + 256 + 3 = 259 bytes.
    const std::size_t frame = (static_cast<std::size_t>(bytes[p + 3] & 0x03U) << 11) +
                              (static_cast<std::size_t>(bytes[p + 4]) << 3) + (bytes[p + 5] >> 5);
    // A length under 7 cannot hold its own header, and 0 would loop forever. The last frame also
    // stops here, its header already rewritten, because no full header follows it.
    if (frame < 7 || frame + 7 > length - p) return;
    p += frame;
  }
}

std::expected<void, std::string> decode_clip_packets(ClipPacketSource& source, const std::filesystem::path& wav_path,
                                                     fs::FsOps& files, const ClipDiagnostics& diagnostics,
                                                     std::uint64_t max_sample_bytes) {
  using Kind = ClipPacketSource::Packet::Kind;
  std::uint64_t decoded = 0;
  std::uint64_t failed = 0;
  std::uint64_t sample_bytes = 0;
  std::optional<FloatWavWriter> wav;  // dropped on a failure: it sets the sizes of what it wrote
  while (true) {
    ClipPacketSource::Packet packet = source.next();
    // Tested before the switch, where a break would leave only the switch and not the loop.
    if (packet.kind == Kind::End) break;
    switch (packet.kind) {
      case Kind::OtherTrack: continue;
      case Kind::ReadFailed: return std::unexpected("AAC packet read failed: " + packet.detail);
      case Kind::DecodeFailed: return std::unexpected("AAC decode failed: " + packet.detail);
      case Kind::Corrupt: {
        const std::string line = "[voice_clip] skipping corrupt AAC frame: " + packet.detail;
        if (diagnostics) {
          diagnostics(line);
        } else {
          write_stderr_line(line);
        }
        ++failed;
        continue;
      }
      case Kind::Decoded:
      case Kind::End: break;
    }
    // Counts packets, not buffers: one that decoded to nothing still weighs against the corrupt
    // ones, while packets of other tracks count on neither side.
    ++decoded;
    for (const ClipBuffer& buffer : packet.buffers) {
      if (!wav) {
        auto created = FloatWavWriter::create(files, wav_path, buffer.channels, buffer.sample_rate);
        if (!created) return std::unexpected("WAV create failed: " + created.error());
        wav.emplace(std::move(*created));
      } else if (buffer.channels != wav->channels() || buffer.sample_rate != wav->sample_rate()) {
        return std::unexpected(std::string("AAC decode failed: sample rate or channel count changed mid-stream"));
      }
      sample_bytes += buffer.samples.size_bytes();
      // Checked before the append, so the buffer that crosses the limit is not written; a total
      // exactly at the limit passes.
      if (sample_bytes > max_sample_bytes) {
        return std::unexpected(fmt::format("AAC decode failed: decoded audio exceeds {} bytes", max_sample_bytes));
      }
      if (auto wrote = wav->append(buffer.samples); !wrote) return std::unexpected("WAV write failed: " + wrote.error());
    }
  }
  const std::uint64_t total = decoded + failed;
  // With 3 failures, 14 packets are refused (15 > 14) and 15 are accepted (15 > 15 is false). One
  // or two failures never trip this, even if nothing else decoded; the missing WAV is caught next.
  if (failed >= 3 && failed * 5 > total) {
    return std::unexpected(
        fmt::format("AAC stream too corrupt to transcribe: {} of {} frames failed to decode", failed, total));
  }
  if (!wav) return std::unexpected(std::string("AAC stream contained no decodable audio"));
  if (auto finished = wav->finalize(); !finished) return std::unexpected("WAV finalize failed: " + finished.error());
  return {};
}

std::expected<void, std::string> decode_voice_clip(std::span<const std::uint8_t> clip,
                                                   const std::filesystem::path& wav_path, fs::FsOps& files,
                                                   const ClipDiagnostics& diagnostics) {
  // Declared before the reader, so the bytes outlive it. The rewrite must come before the reader
  // opens them.
  std::vector<std::uint8_t> copy(clip.begin(), clip.end());
  normalize_adts_headers(copy);
  auto reader = open_aac_reader(copy);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return decode_clip_packets(**reader, wav_path, files, diagnostics);
}

}  // namespace palisor::voice

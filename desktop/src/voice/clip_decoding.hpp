// Voice clip decoding: the phone's AAC clip (an ADTS stream or an MP4 file) in memory, decoded
// into a 32-bit float WAV at a given path with the clip's own rate and channel count. Blocking CPU
// work for one thread of the blocking pool; calls share nothing but the process-wide FFmpeg
// library, so clips decode in parallel.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::voice {

// The most sample bytes one clip may decode to (256 MiB): a clip that would write more fails.
inline constexpr std::uint64_t kMaxDecodedClipBytes = 268435456;

// Clears the MPEG-2 identifier bit of each header in the leading run of ADTS frames, in place, so
// that the frames read as MPEG-4 AAC; stops at the first byte that does not continue the run.
void normalize_adts_headers(std::span<std::uint8_t> bytes);

// One buffer a packet decoded to: its format and its samples, interleaved by frame.
struct ClipBuffer {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::span<const float> samples;
};

// What the packet loop reads: one packet of the clip at a time, already decoded.
class ClipPacketSource {
 public:
  struct Packet {
    enum class Kind {
      Decoded,       // `buffers` holds what it decoded to (possibly nothing)
      OtherTrack,    // a packet of another track, dropped
      Corrupt,       // the decoder rejected it as corrupt data; `detail` says why
      End,           // the data ended
      ReadFailed,    // the reader failed; `detail` is its error
      DecodeFailed,  // the decoder failed other than on corrupt data; `detail` is its error
    };
    Kind kind = Kind::End;
    std::string detail;
    std::vector<ClipBuffer> buffers;  // valid until the next call of next()
  };
  virtual ~ClipPacketSource() = default;
  virtual Packet next() = 0;
};

// Where the "[voice_clip] skipping corrupt AAC frame: …" lines go; the program's standard error
// by default.
using ClipDiagnostics = std::function<void(std::string_view line)>;

// The packet loop and its end: every decoded buffer is appended to the WAV, which is created at
// `wav_path` with the first buffer's format; corrupt packets are counted against the threshold
// (at least 3, and more than one in five). A later buffer of another rate or channel count, or
// more than `max_sample_bytes` of samples, fails the clip. After a failure a WAV already opened
// keeps the samples written, with its sizes set.
std::expected<void, std::string> decode_clip_packets(ClipPacketSource& source, const std::filesystem::path& wav_path,
                                                     fs::FsOps& files, const ClipDiagnostics& diagnostics,
                                                     std::uint64_t max_sample_bytes = kMaxDecodedClipBytes);

// Decodes `clip` (left unchanged: the ADTS rewrite works on a private copy) into the WAV at
// `wav_path`. The reader sees memory only: it opens no other file or address, and accepts the ADTS
// and MP4 containers with the AAC decoder alone.
std::expected<void, std::string> decode_voice_clip(std::span<const std::uint8_t> clip,
                                                   const std::filesystem::path& wav_path,
                                                   fs::FsOps& files = fs::real_fs(),
                                                   const ClipDiagnostics& diagnostics = {});

}  // namespace palisor::voice

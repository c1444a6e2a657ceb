// The fuzz target decodes with the FFmpeg reader linked into it, not through the module.
#include "voice/aac_reader.hpp"
#include "voice/aac_reader_module.hpp"

namespace palisor::voice {

std::expected<std::unique_ptr<ClipPacketSource>, std::string> open_aac_reader(std::span<const std::uint8_t> bytes) {
  return open_ffmpeg_aac_reader(bytes);
}

}  // namespace palisor::voice

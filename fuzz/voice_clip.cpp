// libFuzzer target: any bytes as a voice clip through the ADTS rewrite, the FFmpeg reader and the
// packet loop into a float WAV. A clip it accepts must leave a WAV whose sizes match its length.
#include "platform/fs/fs_ops.hpp"
#include "voice/clip_decoding.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palisor;
  static const std::filesystem::path wav =
      std::filesystem::temp_directory_path() / ("palisor_fuzz_voice_clip_" + std::to_string(::getpid()) + ".wav");
  std::error_code ignored;
  std::filesystem::remove(wav, ignored);
  const auto decoded = voice::decode_voice_clip(std::span<const std::uint8_t>(data, size), wav, fs::real_fs(),
                                                [](std::string_view) {});
  if (decoded) {
    auto bytes = fs::real_fs().read_file(wav);
    if (!bytes || bytes->size() < 68) __builtin_trap();
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at])) |
             static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 2])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 3])) << 24;
    };
    const bool sized = u32(64) == bytes->size() - 68 && u32(4) == bytes->size() - 8 && (*bytes)[22] != 0;
    if (!sized) __builtin_trap();
  }
  std::filesystem::remove(wav, ignored);
  return 0;
}

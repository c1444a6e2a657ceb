// The entry of the AAC reader module ("palisor-aac-reader.so", voice/aac_reader.cpp on FFmpeg),
// shared by the module and by open_aac_reader (voice/aac_reader_module.cpp), which loads it on
// the first clip it decodes.
#pragma once

#include "voice/clip_decoding.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kAacReaderModuleName = "palisor-aac-reader.so";
inline constexpr const char* kAacReaderEntrySymbol = "palisor_aac_reader_entry";
inline constexpr const char* kAacReaderModuleBuild = "palisor-aac-reader 1, " __VERSION__;

struct AacReaderEntry {
  const char* build;  // kAacReaderModuleBuild as the module was built
  // What open_aac_reader answers (aac_reader.hpp).
  std::expected<std::unique_ptr<ClipPacketSource>, std::string> (*open)(std::span<const std::uint8_t> bytes);
};

// The module's own reader, which its entry offers; a program that links voice/aac_reader.cpp
// itself (the fuzz target) calls it directly.
std::expected<std::unique_ptr<ClipPacketSource>, std::string> open_ffmpeg_aac_reader(std::span<const std::uint8_t> bytes);

}  // namespace palisor::voice

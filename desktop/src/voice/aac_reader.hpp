// The AAC reader of voice clips on FFmpeg, in the AAC reader module that the program loads on
// the first clip ("palisor-aac-reader.so"; without it every open fails with "AAC decoder init
// failed: " and why the module cannot be used): a demuxer over bytes in memory (64 KiB read-ahead,
// seekable, every other open refused, containers "aac" and "mov" only), the default audio track
// and its AAC decoder, with each decoded buffer converted to interleaved 32-bit float by
// libswresample. One reader serves one thread at a time.
#pragma once

#include "voice/clip_decoding.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace palisor::voice {

// Opens a reader over `bytes`, which must outlive it. Fails with the whole error text: "AAC probe
// failed: …", "AAC stream has no default track" or "AAC decoder init failed: …".
std::expected<std::unique_ptr<ClipPacketSource>, std::string> open_aac_reader(std::span<const std::uint8_t> bytes);

}  // namespace palisor::voice

// How a payload is written to one of the phone's writable characteristics: one raw value when it
// is a JSON object that fits one write, else chunks of at most w bytes: 0x01 with the length as a
// 32-bit big-endian number and the first bytes, then 0x02 chunks and a last 0x03 chunk. w is the
// link's largest write within 64 to 450 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace palisor::ble_helper::link {

inline constexpr std::size_t kMinChunk = 64;
inline constexpr std::size_t kMaxChunk = 450;

// The chunk size for a link whose largest write is `max_write_len`.
std::size_t chunk_size(std::size_t max_write_len);
// The values to write, in order. A payload above 4 GiB cannot be framed and yields none.
std::vector<std::vector<std::uint8_t>> frame_write(std::span<const std::uint8_t> payload, std::size_t w);

}  // namespace palisor::ble_helper::link

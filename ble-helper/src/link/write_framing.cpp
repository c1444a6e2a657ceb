/*
 * Splits a payload into the values to write for one link, either raw or as a header chunk followed
 * by continuation chunks.
 */
#include "link/write_framing.hpp"

#include <algorithm>
#include <limits>

namespace palisor::ble_helper::link {

std::size_t chunk_size(std::size_t max_write_len) { return std::clamp(max_write_len, kMinChunk, kMaxChunk); }

std::vector<std::vector<std::uint8_t>> frame_write(std::span<const std::uint8_t> payload, std::size_t w) {
  w = chunk_size(w);
  std::vector<std::vector<std::uint8_t>> chunks;
  const std::size_t n = payload.size();
  if (n >= 1 && n <= w && payload[0] == '{') {
    chunks.emplace_back(payload.begin(), payload.end());
    return chunks;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return chunks;
  // The header takes 5 bytes, type and length. With w 64 and n 200, first is 59 and the other 141
  // bytes go out as 63, 63 and 15, so four chunks in all. An empty payload gives the header alone.
  const std::size_t first = std::min(n, w - 5);
  chunks.reserve(1 + (n - first + w - 2) / (w - 1));
  std::vector<std::uint8_t> head{0x01, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  head.insert(head.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first));
  chunks.push_back(std::move(head));
  for (std::size_t at = first; at < n;) {
    const std::size_t take = std::min(n - at, w - 1);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(take + 1);
    // A payload that fits the header chunk does not get here and so has no 0x03 chunk; the length
    // in the header shows it is complete.
    chunk.push_back(at + take == n ? 0x03 : 0x02);
    chunk.insert(chunk.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + take));
    chunks.push_back(std::move(chunk));
    at += take;
  }
  return chunks;
}

}  // namespace palisor::ble_helper::link

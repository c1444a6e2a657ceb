// The table of embedded front-end files: keys ("/" and the path below the front end's folder) to
// brotli streams, laid out by the build as a perfect-hash map. A lookup hashes the path once, takes
// one slot and compares one key; it allocates nothing. The build also lists the SHA-256 hash
// sources of every script and of each page's inline scripts and styles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace palisor::shell {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> value;  // one brotli stream
  std::size_t decoded_size;             // the file's size
};

// The inline hash sources of one page.
struct PageHashes {
  std::string_view page;  // a key ending ".html"
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // slots.size() is a power of two; a slot holds an index into entries or kEmptySlot.
  std::span<const std::uint16_t> slots;
  std::uint64_t seed = 0;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of each ".js" and ".mjs"
  std::span<const PageHashes> inline_hashes;

  static constexpr std::uint16_t kEmptySlot = 0xFFFF;

  // The entry of this key (compared byte for byte), or null.
  const AssetEntry* find(std::string_view key) const noexcept;
  // The inline hash sources of a page; empty for any other key.
  std::span<const std::string_view> page_hashes(std::string_view page) const noexcept;
};

// The hash that places keys in slots; the table's generator uses the same one.
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace palisor::shell

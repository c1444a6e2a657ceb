/*
 * Looks up embedded files with a single hash probe, and a page's inline hash sources with a linear
 * scan.
 */
#include "platform/shell/asset_table.hpp"

namespace palisor::shell {

const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  if (slots.empty()) return nullptr;
  // The mask works as a modulo because the slot count is a power of two: with 8 slots, hash 29
  // takes slot 5.
  const std::uint16_t index = slots[asset_key_hash(key, seed) & (slots.size() - 1)];
  if (index == kEmptySlot || index >= entries.size()) return nullptr;
  const AssetEntry& entry = entries[index];
  // A key that is not in the table can still hash to a used slot, so the full comparison decides.
  return entry.key == key ? &entry : nullptr;
}

std::span<const std::string_view> AssetTable::page_hashes(std::string_view page) const noexcept {
  for (const PageHashes& p : inline_hashes) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

}  // namespace palisor::shell

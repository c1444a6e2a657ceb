/*
 * Keeps one database key for the whole process behind a reader-writer lock: caching and clearing
 * take it exclusively, lookups share it.
 */
#include "db/key_slot.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace palisor::db {
namespace {

// Invariant: `bytes` is all zeros whenever `present` is false.
struct Slot {
  std::shared_mutex mutex;
  bool present = false;
  std::array<std::uint8_t, DatabaseKey::kSize> bytes{};
};

Slot& slot() {
  // Built on first use; the language makes this initialization thread-safe.
  static Slot instance;
  return instance;
}

}  // namespace

void cache_database_key(const DatabaseKey& key) {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  OPENSSL_cleanse(s.bytes.data(), s.bytes.size());
  std::copy(key.bytes().begin(), key.bytes().end(), s.bytes.begin());
  s.present = true;
}

void clear_cached_database_key(bool clear) {
  if (!clear) return;
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  // OPENSSL_cleanse, since a compiler may remove a plain memset of bytes not read again.
  OPENSSL_cleanse(s.bytes.data(), s.bytes.size());
  s.present = false;
}

std::optional<DatabaseKey> installed_database_key() {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  // Without this test an empty slot would answer an all-zero key.
  if (!s.present) return std::nullopt;
  return DatabaseKey(std::span<const std::uint8_t, DatabaseKey::kSize>(s.bytes));
}

}  // namespace palisor::db

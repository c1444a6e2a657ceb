// The installed-key slot: the one process-wide copy of this computer's database key, from which
// every opener that names no key of its own takes it. Safe from any thread: readers share the
// slot's reader-writer lock, a writer excludes everyone; key bytes are copied in and out under it.
#pragma once

#include "db/database_key.hpp"

#include <optional>

namespace palisor::db {

// Installs `key` as the process's database key; the previous key's bytes are zeroed first.
void cache_database_key(const DatabaseKey& key);

// Empties the slot (zeroing its bytes) when `clear` is true; does nothing otherwise.
void clear_cached_database_key(bool clear);

// A copy of the installed key, or nothing while the slot is empty.
std::optional<DatabaseKey> installed_database_key();

}  // namespace palisor::db

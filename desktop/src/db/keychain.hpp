// The credential-store entries of the database core: one secret per account under the service
// named by the application identity (the built-in identifier while none is set). Every call
// blocks on the store; callers run them on the blocking pool or during start-up.
#pragma once

#include "db/database_key.hpp"
#include "platform/credentials/credential_store.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::db {

// The account of this computer's database key (64 lowercase hexadecimal digits).
inline constexpr std::string_view kDatabaseKeyAccount = "database-key";

// The stored text of `account`; nothing when the store has no such entry; or the store's error text.
std::expected<std::optional<SecretText>, std::string> keychain_get(credentials::CredentialStore& store,
                                                                   std::string_view account);

// Stores `value` under `account`, replacing an existing entry; or the store's error text.
std::expected<void, std::string> keychain_set(credentials::CredentialStore& store, std::string_view account,
                                              std::string_view value);

// Removes the entry of `account` (success also when there was none); or the store's error text.
std::expected<void, std::string> keychain_delete(credentials::CredentialStore& store, std::string_view account);

// The program's log of a Secret Service store's notes (target "palisor_lib::credentials"): its
// connections and its waits for the keyring's prompt at Info, the service's own text of each
// failure at Warn, each line naming `store`; a wait for the prompt is said on standard error too.
credentials::SecretServiceStore::Diagnostic keyring_log(std::string_view store);

}  // namespace palisor::db

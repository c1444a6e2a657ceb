#include "db/keychain.hpp"

#include "core/app_identity.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace palisor::db {
namespace {

std::string service() { return std::string(app_identity::identity()); }

// The store's interface trades in std::string; these copies of secret values are wiped here.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::expected<std::optional<SecretText>, std::string> keychain_get(credentials::CredentialStore& store,
                                                                   std::string_view account) {
  auto found = store.get(service(), std::string(account));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->has_value()) return std::optional<SecretText>{};
  std::optional<SecretText> value(std::in_place, **found);
  wipe(**found);
  return value;
}

std::expected<void, std::string> keychain_set(credentials::CredentialStore& store, std::string_view account,
                                              std::string_view value) {
  std::string copy(value);
  auto stored = store.set(service(), std::string(account), copy);
  wipe(copy);
  return stored;
}

std::expected<void, std::string> keychain_delete(credentials::CredentialStore& store, std::string_view account) {
  return store.remove(service(), std::string(account));
}

}  // namespace palisor::db

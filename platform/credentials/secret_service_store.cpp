#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace palisor::credentials {
namespace {

// The schema of our entries: two string attributes. The schema's name is not matched on lookup,
// so an entry made by another tool with the same two attributes is the same entry.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.palisor.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// The store's own error text; the error is freed.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "the Secret Service failed";
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(const std::string& service,
                                                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  // Non-pageable memory, wiped by secret_password_free.
  gchar* secret = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return std::unexpected(take_message(error));
  }
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> value(std::in_place, secret);
  secret_password_free(secret);
  return value;
}

std::expected<void, std::string> SecretServiceStore::set(const std::string& service, const std::string& account,
                                                         const std::string& value) {
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  const std::string label = service + " " + account;
  // Replaces an item of the default collection with the same attributes.
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "account", account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  if (!stored) return std::unexpected(std::string("the Secret Service did not store the secret"));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  // Answers false without an error when there was no such entry, which is success here.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  return {};
}

}  // namespace palisor::credentials

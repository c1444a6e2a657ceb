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
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) {
    if (secrets != nullptr) g_object_unref(secrets);
    return std::unexpected(take_message(error));
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // Every matching item, locked ones included, and never an unlock prompt: a locked collection
  // that holds the entry must not read as "no entry".
  GList* items = secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(secrets);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(take_message(error));
  }

  std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>{};
  bool only_locked = items != nullptr;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) continue;
    only_locked = false;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      result = std::unexpected(error != nullptr ? take_message(error)
                                                : std::string("the Secret Service did not hand out the secret"));
      break;
    }
    // The value lives in libsecret's non-pageable memory until it is released.
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      result = std::unexpected(std::string("the Secret Service did not hand out the secret"));
      break;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result = std::optional<std::string>(std::in_place, bytes, length);
    secret_value_unref(value);
    break;
  }
  g_list_free_full(items, g_object_unref);
  if (only_locked) {
    return std::unexpected(std::string("the keyring collection that holds this entry is locked"));
  }
  return result;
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

#include "platform/credentials/secret_service_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstring>
#include <utility>

namespace palisor::credentials {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr std::string_view kNoSecret = "the service did not hand out the secret";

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

// The two attributes of an entry; the table borrows the texts.
GHashTable* entry_attributes(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

enum class KeyringTrouble { NoService, Locked, Silent, Failed };

// What a failure means to the user. A bus that cannot be reached, a name that no one owns and
// no one can start, and a service that left the bus all read as no keyring service.
KeyringTrouble trouble_of(const GError& error) {
  if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) return KeyringTrouble::Locked;
  if (error.domain == G_IO_ERROR) {
    return error.code == G_IO_ERROR_TIMED_OUT ? KeyringTrouble::Silent : KeyringTrouble::NoService;
  }
  if (error.domain == G_SPAWN_ERROR) return KeyringTrouble::NoService;
  if (error.domain != G_DBUS_ERROR) return KeyringTrouble::Failed;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return KeyringTrouble::NoService;
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT: return KeyringTrouble::Silent;
    default: return KeyringTrouble::Failed;
  }
}

std::string_view user_text(KeyringTrouble trouble) {
  switch (trouble) {
    case KeyringTrouble::NoService: return kNoKeyringServiceText;
    case KeyringTrouble::Locked: return kKeyringLockedText;
    case KeyringTrouble::Silent: return kKeyringSilentText;
    case KeyringTrouble::Failed: break;
  }
  return kKeyringFailedText;
}

}  // namespace

// The store's own connection to the Secret Service: a proxy made for this store alone (libsecret's
// shared proxy is never refreshed in a program that runs no GLib main loop) and the unique bus
// name that owned the service when it was made.
struct SecretServiceStore::Connection {
  const Diagnostic& diagnostic;
  SecretService* service = nullptr;
  std::string owner;

  explicit Connection(const Diagnostic& told) : diagnostic(told) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { drop(); }

  void tell(Note note, const std::string& line) const {
    if (diagnostic) diagnostic(note, line);
  }

  void drop() {
    if (service != nullptr) g_object_unref(service);
    service = nullptr;
    owner.clear();
  }

  // The user's text of a failed operation; the error is freed and its detail told. Any failure
  // but a locked keyring drops the connection, so the next operation connects anew.
  std::string failed(std::string_view operation, GError* error) {
    const KeyringTrouble trouble = trouble_of(*error);
    tell(Note::Failure, fmt::format("keyring {} failed ({} {}): {}", operation, g_quark_to_string(error->domain),
                                    error->code, error->message != nullptr ? error->message : ""));
    g_error_free(error);
    if (trouble != KeyringTrouble::Locked) drop();
    return std::string(user_text(trouble));
  }

  // A failure that the service reported without an error of its own.
  std::string failed(std::string_view operation, std::string_view what) {
    tell(Note::Failure, fmt::format("keyring {} failed: {}", operation, what));
    drop();
    return std::string(kKeyringFailedText);
  }

  // Who owns the service's name on `bus` now: its unique name, or empty when no one does.
  static std::expected<std::string, GError*> name_owner(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(error);
        return std::string();
      }
      return std::unexpected(error);
    }
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string owner(name);
    g_variant_unref(reply);
    return owner;
  }

  // The service for the next operation: the held proxy while the owner it was made with still
  // owns the name, else a new one; or the user's text of why there is none.
  std::expected<SecretService*, std::string> current(std::string_view operation) {
    if (service != nullptr) {
      auto now = name_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
      if (!now) return std::unexpected(failed(operation, now.error()));
      if (*now == owner) return service;
      tell(Note::Connection, fmt::format("the keyring service's owner changed ({} to {}); connecting anew", owner,
                                         now->empty() ? "none" : *now));
      drop();
    }
    GError* error = nullptr;
    SecretService* made =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (made == nullptr) {
      return std::unexpected(error != nullptr ? failed(operation, error)
                                              : failed(operation, "no connection to the Secret Service"));
    }
    if (error != nullptr) g_error_free(error);
    service = made;
    // Asked of the bus, not of the proxy: a service that the bus started for this connection
    // reached the proxy's record only in a signal that no main loop here delivers.
    auto first = name_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
    if (!first) return std::unexpected(failed(operation, first.error()));
    owner = std::move(*first);
    tell(Note::Connection, fmt::format("connected to the keyring service {}", owner));
    return service;
  }
};

SecretServiceStore::SecretServiceStore(Diagnostic diagnostic)
    : diagnostic_(std::move(diagnostic)), connection_(std::make_unique<Connection>(diagnostic_)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(const std::string& service,
                                                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  auto secrets = connection_->current("read");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  GHashTable* attributes = entry_attributes(service, account);
  // Every matching item, locked ones included, and never an unlock prompt: a locked collection
  // that holds the entry must not read as "no entry".
  GList* items = secret_service_search_sync(*secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(connection_->failed("read", error));
  }

  std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>{};
  bool only_locked = items != nullptr;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) continue;
    only_locked = false;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      result = std::unexpected(error != nullptr ? connection_->failed("read", error)
                                                : connection_->failed("read", kNoSecret));
      break;
    }
    // The value lives in libsecret's non-pageable memory until it is released.
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      result = std::unexpected(connection_->failed("read", kNoSecret));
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
    connection_->tell(Note::Failure, "keyring read failed: every entry found is in a locked collection");
    return std::unexpected(std::string(kKeyringLockedText));
  }
  return result;
}

std::expected<void, std::string> SecretServiceStore::set(const std::string& service, const std::string& account,
                                                         const std::string& value) {
  std::lock_guard lock(mutex_);
  auto secrets = connection_->current("write");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  const std::string label = service + " " + account;
  GHashTable* attributes = entry_attributes(service, account);
  // The value is copied into libsecret's non-pageable memory; an item of the default collection
  // with the same attributes is replaced.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const gboolean stored = secret_service_store_sync(*secrets, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  if (error != nullptr) return std::unexpected(connection_->failed("write", error));
  if (!stored) return std::unexpected(connection_->failed("write", "the service did not store the secret"));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  auto secrets = connection_->current("removal");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  GHashTable* attributes = entry_attributes(service, account);
  // Answers false without an error when there was no such entry, which is success here.
  secret_service_clear_sync(*secrets, schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) return std::unexpected(connection_->failed("removal", error));
  return {};
}

}  // namespace palisor::credentials

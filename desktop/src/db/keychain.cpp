/*
 * Reads, writes and removes single secrets in a credential store and builds the log callback for a
 * Secret Service store. The three operations take the service name from one helper, so an entry
 * written by one is found by the others as long as the application identity stays the same. Errors
 * from the store are handed on unchanged.
 */
#include "db/keychain.hpp"

#include "core/app_identity.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "core/secret_wipe.hpp"
#include "db/taken_secret.hpp"

#include <utility>

namespace palisor::db {
namespace {

std::string service() { return std::string(app_identity::identity()); }

}  // namespace

std::expected<std::optional<SecretText>, std::string> keychain_get(credentials::CredentialStore& store,
                                                                   std::string_view account) {
  auto found = store.get(service(), std::string(account));
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing entry is a success holding an empty optional, so callers can tell it from a failing
  // store.
  if (!found->has_value()) return std::optional<SecretText>{};
  // The store's interface trades in std::string; its copy of the secret is wiped here.
  return std::optional<SecretText>(take_secret_text(**found));
}

std::expected<void, std::string> keychain_set(credentials::CredentialStore& store, std::string_view account,
                                              std::string_view value) {
  std::string copy(value);
  auto stored = store.set(service(), std::string(account), copy);
  // The copy is wiped before the result is looked at, so a failed write leaves no secret behind in
  // it either.
  wipe_secret(copy);
  return stored;
}

std::expected<void, std::string> keychain_delete(credentials::CredentialStore& store, std::string_view account) {
  return store.remove(service(), std::string(account));
}

credentials::SecretServiceStore::Diagnostic keyring_log(std::string_view store) {
  // The callback owns a copy of the name, because the caller's view may be gone when a note
  // arrives.
  return [name = std::string(store)](credentials::SecretServiceStore::Note note, std::string_view line) {
    using Note = credentials::SecretServiceStore::Note;
    logging::log(note == Note::Failure ? logging::Level::Warn : logging::Level::Info, "palisor_lib::credentials",
                 "[keyring] {}: {}", name, line);
    // The person may be looking for why nothing happens: the wait is said where the program runs.
    if (note == Note::Prompt) write_stderr_line(fmt::format("[palisor] {}", line));
  };
}

}  // namespace palisor::db

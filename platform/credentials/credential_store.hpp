// CredentialStore: the operating system's store of secrets, one text value per (service, account).
// Implementations: the Secret Service through libsecret (the program) and an in-memory store
// (tests). Every operation blocks; callers run them on the blocking pool. Operations of one store
// object run one at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace palisor::credentials {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text; nullopt when the store has no such entry; or the store's own error text.
  virtual std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                                     const std::string& account) = 0;
  // Stores value, replacing an existing entry; or the store's own error text.
  virtual std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                               const std::string& value) = 0;
  // Removes the entry (success also when there was none); or the store's own error text.
  virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace palisor::credentials

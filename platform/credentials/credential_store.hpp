// CredentialStore: the operating system's store of secrets, one text value per (service, account).
// Implementations: the Secret Service through libsecret (the program) and an in-memory store
// (tests). Every operation blocks, for at most the bound it is given (kKeyringCallBound unless
// the caller has less time left); callers run them on the blocking pool. Operations of one store
// object run one at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace palisor::credentials {

// How long one operation of the store may take at most, the service's start, its session and
// every reply included: a keyring that has not answered by then is answered as silent.
inline constexpr std::chrono::milliseconds kKeyringCallBound{5000};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text; nullopt when the store has no such entry; or the store's own error text.
  std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account,
                                                             std::chrono::milliseconds within = kKeyringCallBound) {
    return get_within(service, account, within);
  }
  // Stores value, replacing an existing entry; or the store's own error text.
  std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                       const std::string& value, std::chrono::milliseconds within = kKeyringCallBound) {
    return set_within(service, account, value, within);
  }
  // Removes the entry (success also when there was none); or the store's own error text.
  std::expected<void, std::string> remove(const std::string& service, const std::string& account,
                                          std::chrono::milliseconds within = kKeyringCallBound) {
    return remove_within(service, account, within);
  }

 protected:
  // The operations, each answering within `within` at the latest.
  virtual std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                            const std::string& account,
                                                                            std::chrono::milliseconds within) = 0;
  virtual std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                                      const std::string& value, std::chrono::milliseconds within) = 0;
  virtual std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                         std::chrono::milliseconds within) = 0;
};

}  // namespace palisor::credentials

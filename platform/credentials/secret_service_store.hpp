// SecretServiceStore: the CredentialStore of the program on Linux, kept by the desktop's Secret
// Service (GNOME Keyring, KeePassXC, …) through libsecret. One secret per (service, account),
// found by exactly those two attributes, so other Secret Service tools (secret-tool) find it too.
// An entry found only in a locked collection is an error, not "no entry"; nothing here asks the
// service to unlock. Every operation blocks on D-Bus; the operations of one store object run one
// at a time.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <memory>
#include <mutex>

namespace palisor::credentials {

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                             const std::string& account) override;
  std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                       const std::string& value) override;
  std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

 private:
  std::mutex mutex_;  // serialises the operations of this store
};

}  // namespace palisor::credentials

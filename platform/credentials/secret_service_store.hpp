// SecretServiceStore: the CredentialStore of the program on Linux, kept by the desktop's Secret
// Service (GNOME Keyring, KeePassXC, …) through libsecret. One secret per (service, account),
// found by exactly those two attributes, so other Secret Service tools (secret-tool) find it too.
// An entry found only in a locked collection is an error, not "no entry"; nothing here asks the
// service to unlock. Every operation blocks on D-Bus for at most its bound: libsecret's
// asynchronous calls run on a main context of the store's own, with a cancellable that a timer of
// that context cancels once the bound has passed, so the service's start, its session and every
// reply fit in it and a keyring that has stopped answering (a stopped process that still owns its
// name) is answered as silent. The operations of one store object run one at a time.
//
// The store keeps its own connection to the service (not libsecret's shared one) and asks the bus
// who owns the service's name before each operation: once the owner has changed (the keyring
// ended and started again) or an operation has failed, the next operation connects anew, so a
// keyring that comes back is found again without a restart. The error texts are for the user:
// they say that no keyring service is running, that the keyring is locked, that it did not answer,
// or that it could not do what was asked, and what to do. The service's own text of each failure
// (its D-Bus error, never a secret) goes to the diagnostic instead, with each new connection.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace palisor::credentials {

// The user's texts of the store's failures.
inline constexpr std::string_view kNoKeyringServiceText =
    "No keyring service is running, so Palisor cannot reach the keys it keeps in this computer's keyring. Sign in "
    "to the desktop again, or start your keyring (GNOME Keyring, or KeePassXC with its Secret Service on), then try "
    "again.";
inline constexpr std::string_view kKeyringLockedText =
    "The keyring that holds Palisor's keys is locked. Unlock it (in Passwords and Keys, say, or by signing in to the "
    "desktop again), then try again.";
inline constexpr std::string_view kKeyringSilentText =
    "The keyring service did not answer. If it shows a password prompt, answer it; otherwise restart the keyring "
    "(or sign in to the desktop again), then try again.";
inline constexpr std::string_view kKeyringFailedText =
    "The keyring could not do what Palisor asked of it. Try again; if it keeps failing, restart the keyring (or sign "
    "in to the desktop again).";

class SecretServiceStore final : public CredentialStore {
 public:
  // What a line for the log tells: a new connection (or the service's owner changed), or a
  // failure's own detail.
  enum class Note { Connection, Failure };
  // Takes one line for the log.
  using Diagnostic = std::function<void(Note, std::string_view)>;

  explicit SecretServiceStore(Diagnostic diagnostic = {});
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;


 protected:
  std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                    const std::string& account,
                                                                    std::chrono::milliseconds within) override;
  std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                              const std::string& value, std::chrono::milliseconds within) override;
  std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                 std::chrono::milliseconds within) override;

 private:
  struct Connection;

  std::mutex mutex_;  // serialises the operations of this store
  Diagnostic diagnostic_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_; none until the first operation
};

}  // namespace palisor::credentials

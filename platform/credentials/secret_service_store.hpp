// SecretServiceStore: the CredentialStore of the program on Linux, kept by the desktop's Secret
// Service (GNOME Keyring, KeePassXC, …) through libsecret. One secret per (service, account),
// found by exactly those two attributes, so other Secret Service tools (secret-tool) find it too.
// An entry found only in a locked collection is never "no entry": a read asks the service to
// unlock it, as a write into a locked collection does. The service may ask its person through a
// prompt (its password dialog); the operation waits for that person as long as it takes, and a
// dismissed prompt is the operation's failure. Every other wait on D-Bus lasts at most the
// operation's bound: libsecret's asynchronous calls run on a main context of the store's own, with
// a cancellable that a timer of that context cancels once the bound has passed (the timer is off
// while a prompt is with the person), so the service's start, its session and every reply fit in
// it and a keyring that has stopped answering (a stopped process that still owns its name) is
// answered as silent. The caller's stop cancels the same cancellable, a prompt's wait included,
// which dismisses the prompt. The operations of one store object run one at a time.
//
// The store keeps its own connection to the service (not libsecret's shared one) and asks the bus
// who owns the service's name before each operation: once the owner has changed (the keyring
// ended and started again) or an operation has failed, the next operation connects anew, so a
// keyring that comes back is found again without a restart. The error texts are for the user:
// they say that no keyring service is running, that the keyring is locked or stayed locked at its
// prompt, that it did not answer, that the program is ending, or that it could not do what was
// asked, and what to do. The service's own text of each failure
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
inline constexpr std::string_view kKeyringDismissedText =
    "The keyring stayed locked: its password prompt was dismissed or could not be shown, so Palisor cannot reach "
    "the keys it keeps there. Try again, and unlock the keyring when it asks for its password.";
inline constexpr std::string_view kKeyringStoppedText =
    "Palisor is ending, so it stopped waiting for the keyring.";
inline constexpr std::string_view kKeyringFailedText =
    "The keyring could not do what Palisor asked of it. Try again; if it keeps failing, restart the keyring (or sign "
    "in to the desktop again).";

// The line told while an operation waits for the person to answer the keyring's prompt.
inline constexpr std::string_view kKeyringPromptWaitText =
    "Waiting for the keyring to be unlocked: answer its password prompt to go on.";

// For tests: runs on the operation's thread at the end of every operation of every store, once
// its wait has given its cancellable back, so a test can ask the stop right then. Null (the
// default): nothing runs.
void set_operation_end_hook(void (*hook)());

class SecretServiceStore final : public CredentialStore {
 public:
  // What a line tells: a new connection (or the service's owner changed), a failure's own detail
  // (both for the log), or, in the user's words, that the operation waits for the person to answer
  // the keyring's prompt.
  enum class Note { Connection, Failure, Prompt };
  // Takes one line.
  using Diagnostic = std::function<void(Note, std::string_view)>;

  explicit SecretServiceStore(Diagnostic diagnostic = {});
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

 protected:
  std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                    const std::string& account,
                                                                    const CallLimit& limit) override;
  std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                              const std::string& value, const CallLimit& limit) override;
  std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                 const CallLimit& limit) override;

 private:
  struct Connection;

  std::mutex mutex_;  // serialises the operations of this store
  Diagnostic diagnostic_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_; none until the first operation
};

}  // namespace palisor::credentials

// The private keyring of run_with_secret_service.sh, ended and started again on the same session
// bus, as a crash and an unlock (or a restarted session keyring) do to a running program.
#pragma once

#include <sys/types.h>

#include <optional>

namespace palisor::testing {

// The process that owns the Secret Service's name on the session bus, or nothing.
std::optional<pid_t> keyring_daemon_pid();
// Ends the keyring daemon and waits until no one owns the name; false if it never lets go.
bool end_keyring_daemon();
// Starts a keyring daemon, unlocked with the wrapper's password, and waits until it owns the
// name; false if it never does.
bool start_keyring_daemon();

}  // namespace palisor::testing

// The private keyring of run_with_secret_service.sh, ended and started again on the same session
// bus, as a crash and an unlock (or a restarted session keyring) do to a running program, or
// stopped while it keeps its name, as a keyring that hangs is.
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

// The keyring daemon stopped (SIGSTOP) while this lives: it keeps its name on the bus and answers
// nothing. Goes on (SIGCONT) at resume() or at the end of the scope.
class StoppedKeyring {
 public:
  StoppedKeyring();
  ~StoppedKeyring() { resume(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  // Whether the daemon was found and stopped.
  explicit operator bool() const { return pid_.has_value(); }
  void resume();

 private:
  std::optional<pid_t> pid_;
};

}  // namespace palisor::testing

// The private keyring of run_with_secret_service.sh, ended and started again on the same session
// bus, as a crash and an unlock (or a restarted session keyring) do to a running program, or
// stopped while it keeps its name, as a keyring that hangs is; or a keyring of the tests' own in
// its place, whose unlock prompt is answered as the test says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

// fixtures/prompting_keyring as the session's keyring while this lives: `answer` says how its
// prompts are answered ("after:SECONDS", "dismissed", "unanswered", "endless"), `entry` (service,
// account, value) is stored in its locked collection first. The stand-in queues for the name and
// the wrapper's keyring is ended behind it; the constructor waits until the stand-in owns the name
// (false when it never does), the destructor until it has let go.
class StandInKeyring {
 public:
  explicit StandInKeyring(const std::string& answer, const std::vector<std::string>& entry = {});
  ~StandInKeyring();
  StandInKeyring(const StandInKeyring&) = delete;
  StandInKeyring& operator=(const StandInKeyring&) = delete;
  // Whether it owns the name.
  explicit operator bool() const { return owns_; }

 private:
  pid_t pid_ = -1;
  bool owns_ = false;
};

}  // namespace palisor::testing

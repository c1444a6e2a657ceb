#include "keyring_daemon.hpp"

#include "command_output.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace palisor::testing {
namespace {

// How often the bus is asked again while a wait for the name lasts, and for how long at most.
constexpr std::chrono::milliseconds kAskAgain{20};
constexpr int kAsks = 1500;

bool name_has_owner() {
  const std::string reply = output_of(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null");
  return reply.find("boolean true") != std::string::npos;
}

bool wait_for_owner(bool owned) {
  for (int i = 0; i < kAsks; ++i) {
    if (name_has_owner() == owned) return true;
    std::this_thread::sleep_for(kAskAgain);
  }
  return name_has_owner() == owned;
}

}  // namespace

std::optional<pid_t> keyring_daemon_pid() {
  const std::string reply = output_of(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
  const auto at = reply.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

bool end_keyring_daemon() {
  const std::optional<pid_t> pid = keyring_daemon_pid();
  if (!pid || ::kill(*pid, SIGTERM) != 0) return false;
  return wait_for_owner(false);
}

bool start_keyring_daemon() {
  // The wrapper's password; the daemon goes to the background once it has unlocked the keyring.
  if (std::system("printf 'some-password\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null") != 0) {
    return false;
  }
  return wait_for_owner(true);
}

StoppedKeyring::StoppedKeyring() : pid_(keyring_daemon_pid()) {
  if (pid_ && ::kill(*pid_, SIGSTOP) != 0) pid_.reset();
}

void StoppedKeyring::resume() {
  if (pid_) ::kill(*pid_, SIGCONT);
  pid_.reset();
}

}  // namespace palisor::testing

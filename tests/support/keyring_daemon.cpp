#include "keyring_daemon.hpp"

#include "command_output.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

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

// How many connections own or wait for the name.
std::size_t queued_for_name() {
  return count_of(output_of("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.ListQueuedOwners string:org.freedesktop.secrets 2>/dev/null"),
                  "string \":");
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

StandInKeyring::StandInKeyring(const std::string& answer, const std::vector<std::string>& entry) {
  // Debian's interpreter, whose python3-dbus the stand-in imports.
  std::vector<std::string> words = {"/usr/bin/python3",
                                    PALISOR_TESTS_SOURCE_DIR "/fixtures/prompting_keyring/prompting_keyring.py", answer};
  words.insert(words.end(), entry.begin(), entry.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // The stand-in queues for the name behind the wrapper's keyring, which is ended only once it
  // has: the name passes straight to the stand-in, never to a keyring the bus starts meanwhile.
  bool ended = false;
  for (int i = 0; i < kAsks; ++i) {
    const std::optional<pid_t> owner = keyring_daemon_pid();
    if (owner == pid_) {
      owns_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (owner && !ended && queued_for_name() >= 2) ended = ::kill(*owner, SIGTERM) == 0;
    std::this_thread::sleep_for(kAskAgain);
  }
}

StandInKeyring::~StandInKeyring() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  (void)wait_for_owner(false);
}

}  // namespace palisor::testing

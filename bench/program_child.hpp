// The built program `palisor` (or any other program) as a child of a benchmark, with pipes on its
// standard input and output, and a private Secret Service for benchmarks whose program must find
// its key there. Main thread of the benchmark only.
#pragma once

#include "bench/phase.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace palisor::bench {

// Writes all of `text` to `fd`; false when a write fails (the child closed its input).
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop" / "palisor";
}

// A child process with pipes on its standard input and output; standard error is dropped.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  Child(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv_text, env = env_text;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  // Reads output until a line starts with `prefix`; answers the line (empty at the end of output).
  std::string line_starting(std::string_view prefix) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        if (std::string_view(buffer).substr(0, end).starts_with(prefix)) return buffer.substr(0, end);
      }
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Ends the input, lets the program finish and answers its exit code; `usage` receives the
  // resources the program used over its whole run.
  int finish(rusage& usage) {
    ::close(in);
    in = -1;
    char chunk[4096];
    while (::read(out, chunk, sizeof chunk) > 0) {
    }
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : changes) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// A session bus with a gnome-keyring unlocked by a random password, for this benchmark's run, unless
// a Secret Service is reachable already; its folders go below `root`. Ends the bus when it goes.
class PrivateSecretService {
 public:
  explicit PrivateSecretService(const std::filesystem::path& root) {
    if (reachable()) return;
    phase("starting a private Secret Service");
    std::filesystem::create_directories(root / "keyring");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment_with({}));
    std::string address = bus.line_starting("unix:");
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    bus_ = std::exchange(bus.pid, -1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::array<unsigned char, 16> random{};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(random.data()), random.size());
    std::string password;
    for (unsigned char byte : random) password += fmt::format("{:02x}", byte);
    const std::filesystem::path password_file = root / "run" / "password";  // in the owner-only folder
    std::ofstream(password_file) << password << "\n";
    const std::string command = fmt::format(
        "XDG_DATA_HOME='{}' XDG_RUNTIME_DIR='{}' gnome-keyring-daemon --unlock --components=secrets <'{}' "
        ">/dev/null 2>&1",
        (root / "keyring").string(), (root / "run").string(), password_file.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gnome-keyring-daemon did not start");
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;
  ~PrivateSecretService() {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
    }
  }

 private:
  static bool reachable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0' &&
           std::system("secret-tool search service com.palisor.app >/dev/null 2>&1") == 0;
  }

  pid_t bus_ = -1;
};

}  // namespace palisor::bench

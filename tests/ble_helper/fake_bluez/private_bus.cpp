/*
 * Runs a dbus-daemon for one test and ends it with the object that owns it. start() writes the
 * configuration into the object's temporary folder, forks and execs the daemon, then reads its
 * stdout until the address line has arrived. The process id and the folder belong to the object,
 * so a failure return cleans up through the destructor.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace palisor::testing::fake_bluez {
namespace {

std::string bus_config(const std::string& socket_path) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" + socket_path + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  ::chmod(bus->dir_.path().c_str(), 0700);
  const std::string config_path = (bus->dir_ / "bus.conf").string();
  {
    const int fd = ::open(config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("write the bus configuration"));
    const std::string text = bus_config((bus->dir_ / "bus").string());
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!whole) return std::unexpected(std::string("write the bus configuration: short write"));
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the dup2 in the child makes a stdout
  // copy that does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  const std::string config_arg = "--config-file=" + config_path;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(errno_text("fork"));
  }
  // The death signal set here survives the exec, so the daemon does not outlive a test process
  // that dies without running destructors.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    // Its only complaint as root (it cannot raise its descriptor limit) is noise in every test.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--print-address", "--nofork", nullptr};
    ::execvp("dbus-daemon", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // Recorded before the wait below, so that a failure return destroys the object and its
  // destructor ends the child.
  bus->pid_ = pid;
  // The daemon prints its address as one line once it listens; 30 s guard a hung start.
  std::string printed;
  char chunk[512];
  // One read may bring part of the line, so chunks add up until a newline. The parent has closed
  // its write end, so a daemon that exits, or an exec that fails, shows as end of file and ends
  // the loop.
  while (printed.find('\n') == std::string::npos) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0) break;
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  const std::size_t end = printed.find('\n');
  if (end == std::string::npos || end == 0) return std::unexpected(std::string("dbus-daemon printed no address"));
  bus->address_ = printed.substr(0, end);
  return bus;
}

PrivateBus::~PrivateBus() {
  // Runs before dir_ is destroyed, so the daemon is gone before its folder. pid_ is still -1 when
  // start() failed ahead of the fork.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace palisor::testing::fake_bluez

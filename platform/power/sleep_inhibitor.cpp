/*
 * Asks logind over D-Bus for a sleep inhibitor and wraps the descriptor it answers with in a
 * handle. Each acquisition opens its own bus connection and closes it before returning; the lock
 * outlasts the connection because it hangs on the duplicated descriptor.
 */
#include "platform/power/sleep_inhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace palisor::power {
namespace {

// sd-bus answers failures as negative errno values, so the sign is turned first: -2 gives the text
// of ENOENT.
std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// The inhibitor lock lasts while logind sees this descriptor open.
class LogindInhibition final : public SleepInhibition {
 public:
  explicit LogindInhibition(int fd) : fd_(fd) {}
  ~LogindInhibition() override { ::close(fd_); }
  // A copy would close the same descriptor number twice.
  LogindInhibition(const LogindInhibition&) = delete;
  LogindInhibition& operator=(const LogindInhibition&) = delete;

 private:
  int fd_;
};

class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  std::expected<std::unique_ptr<SleepInhibition>, std::string> acquire(std::string_view reason) override {
    sd_bus* bus = nullptr;
    const int opened = sd_bus_open_system(&bus);
    if (opened < 0) return std::unexpected("system bus unavailable: " + errno_text(opened));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A string_view need not end in a null byte, which the "s" arguments below require.
    const std::string why(reason);
    const int called = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                          "sleep", "Palisor", why.c_str(), "block");
    std::expected<std::unique_ptr<SleepInhibition>, std::string> result =
        std::unexpected(std::string("logind Inhibit failed"));
    if (called < 0) {
      result = std::unexpected("logind Inhibit failed: " +
                               std::string(error.message != nullptr ? error.message : errno_text(called)));
    } else {
      int fd = -1;
      // The "h" read only lends the reply's descriptor; the copy made from it gets a number of 3
      // or above, clear of the standard streams.
      const int read = sd_bus_message_read(reply, "h", &fd);
      // The reply owns its descriptor: keep a copy of our own, close-on-exec.
      const int own = read >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
      if (read < 0) {
        result = std::unexpected("logind Inhibit reply unreadable: " + errno_text(read));
      } else if (own < 0) {
        result = std::unexpected("logind Inhibit descriptor not kept: " + std::string(std::strerror(errno)));
      } else {
        result = std::unique_ptr<SleepInhibition>(new LogindInhibition(own));
      }
    }
    // Freed only now: the error text has been copied into `result`, and dropping the reply closes
    // its descriptor but not the copy. After a failed call `reply` is null, which the unref
    // accepts.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result;
  }
};

}  // namespace

std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor() { return std::make_shared<LogindSleepInhibitor>(); }

}  // namespace palisor::power

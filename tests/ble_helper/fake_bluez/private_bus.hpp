// A dbus-daemon of the test's own: its configuration and socket in a 0700 temporary folder, every
// connection and message allowed (the bus holds only the test's processes). Ends with the object.
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace palisor::testing::fake_bluez {

class PrivateBus {
 public:
  // Starts `dbus-daemon --nofork --print-address` and waits for the address it prints.
  static std::expected<std::unique_ptr<PrivateBus>, std::string> start();
  ~PrivateBus();  // ends the daemon and waits for it
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace palisor::testing::fake_bluez

// bluetoothd inside the Bluetooth rig's VM (run-rig.sh): started, restarted and stopped by the
// rows, with a main.conf of the rig's own (AutoEnable, and privacy when a row asks for it), and
// waited for until both controllers are powered on the system bus. Also clears what a row left
// behind (devices on either adapter). Test thread only; only inside the rig (as root).
#pragma once

#include <sys/types.h>

#include <string>

namespace palisor::testing::rig {

// Whether this process runs inside the rig (the launcher sets RIG_OUT).
bool inside_rig();

class RigStack {
 public:
  // The one stack of this process; started on first use.
  static RigStack& get();
  ~RigStack();

  // Whether bluetoothd is up with both controllers powered; what failed otherwise.
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // Stops bluetoothd and starts it again (with LE privacy for the controllers when asked), then
  // waits for both controllers.
  void restart(bool privacy = false);
  // Whether the running bluetoothd was started with LE privacy.
  bool privacy() const { return privacy_; }
  // Removes every device bluetoothd knows on either adapter (keys, cache), so a row starts unpaired.
  void forget_devices();
  // What a read of `Connected` of the phone's Device1 on the desktop's adapter answers: "true" or
  // "false", or the D-Bus error's name (org.freedesktop.DBus.Error.UnknownObject once bluetoothd
  // has removed the device).
  std::string phone_connected_on_desktop();
  // The phone's (hci1's) identity address, and the device id the helper gives it on the desktop's
  // adapter (built from the adapter's and the phone's identity addresses).
  static constexpr const char* kPhoneAddress = "00:AA:01:01:00:01";
  static constexpr const char* kPhoneId = "bluez/00:AA:01:00:00:00/00:AA:01:01:00:01/public";

 private:
  RigStack();
  void start(bool privacy);
  void stop();

  pid_t bluetoothd_ = -1;
  bool privacy_ = false;
  std::string failure_;
};

}  // namespace palisor::testing::rig

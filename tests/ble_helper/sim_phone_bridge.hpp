// The simulated phone (tests/fixtures/sim_phone) over the fake BlueZ instead of the helper's
// simulated radio: the bridge takes the phone's radio connection in the helper's place and plays
// each of its lines on the fake, and tells the phone what the BlueZ client did in the helper's
// words ("scan on", "scan off", "write <device id> <characteristic> <hex>"). So every role of the
// phone (pairing, session, data plane, bundles) runs unchanged against a helper on BlueZ. The
// lines' reading and the answers are shared with the rig's phone on real BlueZ (phone_line_bridge).
//
// The phone's lines on the fake:
//   adapter present|absent <power>, radio <power>  the adapter, Powered and PowerState (0 on,
//                                       1 off, 2 "off-blocked", other "off")
//   device <address> <id> [name]         a device known by that address ("0xa1b2c3" is
//                                       00:00:00:A1:B2:C3); paired unless a pairing line follows
//   pairing <id> <kind|-> <status> [hang]  kind 8 asks RequestConfirmation, 1
//                                       RequestAuthorization, "-" nothing; status 0 pairs, others
//                                       fail Pair with BlueZ's error for them (pairing_error)
//   gatt <id> <handle> <max pdu> [no_data_out]  the companion service and the MTU
//   mtu <id> <max pdu>                   the MTU changes
//   advert <address> <uuids|-> [name]    one advertisement (received while discovering), with
//                                       the UUIDs of advertise_uuids added (the phone's lines
//                                       advertise the name alone, which a BlueZ discovery filter
//                                       on service UUIDs never reports)
//   connection <id> down                 the phone drops the link ("up" does nothing: a BlueZ
//                                       client connects again itself)
//   notify, notify_raw                   notifications on cmd_out or data_out; consecutive
//                                       values of one characteristic go to the fake at once
//   refuse <id> <characteristic> <status> <att|->  later writes fail (write_error)
// A line the bridge cannot play is kept in problems(). Test thread only, apart from the bridge's
// own two threads.
#pragma once

#include "fake_bluez.hpp"
#include "phone_line_bridge.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

// BlueZ's answer to Pair for a pairing status of the phone's script (0 and 3 answer none).
std::optional<fake_bluez::BluezError> pairing_error(int status);
// BlueZ's answer to WriteValue for a refused write: GATT status 2 with an ATT code gives the ATT
// error, 1 (unreachable) NotConnected, 3 (access denied) NotAuthorized, others Failed.
fake_bluez::BluezError write_error(int status, std::optional<int> att);
class BluezPhoneBridge : public PhoneLineBridge {
 public:
  // Connects to the phone's radio socket (`phone_env` is SimPhone::env()); the phone's accept()
  // then takes the connection.
  BluezPhoneBridge(fake_bluez::FakeBluez& fake, const std::string& phone_env);
  ~BluezPhoneBridge();  // closes the connection and joins its threads
  BluezPhoneBridge(const BluezPhoneBridge&) = delete;
  BluezPhoneBridge& operator=(const BluezPhoneBridge&) = delete;

  // Service UUIDs every later advertisement of the phone carries besides its own.
  void advertise_uuids(std::vector<std::string> uuids);

 private:
  void play_line(std::string_view line) override;
  void deliver(const std::string& device_id, const std::string& characteristic, std::vector<PhoneBytes> values) override;

  fake_bluez::FakeBluez& fake_;
  std::map<std::string, std::string, std::less<>> addresses_;  // device id → address
  std::map<std::string, std::string, std::less<>> ids_;        // address → device id (under mutex_)
  struct Device {
    fake_bluez::DeviceScript script;
    bool added = false;  // handed to the fake
  };
  std::map<std::string, Device, std::less<>> devices_;  // by device id

  std::mutex mutex_;
  std::vector<std::string> extra_uuids_;
};

}  // namespace palisor::testing

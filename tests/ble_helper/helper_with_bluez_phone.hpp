// The built helper against the simulated phone over the fake BlueZ: the fake's private bus for
// the helper's system bus, the phone's lines played on the fake by the bridge, and the same
// phone roles and helpers as on the simulated radio (helper_with_phone.hpp): pair_with,
// read_until, next_desktop_message, PhoneSession, stream_transfer. Test thread only.
#pragma once

#include "sim_phone_bridge.hpp"
#include "fake_bluez.hpp"
#include "helper_with_phone.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace palisor::testing {

// The fake starts first, the phone listens, the bridge takes the phone's radio connection (the
// phone's accept() then sees it), and the helper starts with DBUS_SYSTEM_BUS_ADDRESS naming the
// fake's bus. The helper never gets PALISOR_BLE_SIM.
class BluezPhoneWorld {
 public:
  explicit BluezPhoneWorld(SimPhoneScript script = {}, std::vector<std::string> extra_env = {})
      : device_id_("bluez/" + fake_bluez::FakeBluez::Options{}.adapter_address + "/" +
                   bluez_address(script.address).value_or("") + "/random"),
        fake_(start_fake()),
        phone_(std::move(script)),
        bridge_(*fake_, phone_.env()),
        helper_(env(std::move(extra_env))) {}

  // The phone's device id as the helper names it (the fake's adapter, the phone's address and its
  // type), which the helper's events carry.
  const std::string& device_id() const { return device_id_; }

  fake_bluez::FakeBluez& fake() { return *fake_; }
  SimPhone& phone() { return phone_; }
  HelperChild& helper() { return helper_; }
  BluezPhoneBridge& bridge() { return bridge_; }

 private:
  static std::unique_ptr<fake_bluez::FakeBluez> start_fake() {
    auto started = fake_bluez::FakeBluez::start();
    if (!started) throw std::runtime_error("fake BlueZ: " + started.error());
    return std::move(*started);
  }
  std::vector<std::string> env(std::vector<std::string> extra) const {
    extra.push_back(fake_->env());
    return extra;
  }

  std::string device_id_;
  std::unique_ptr<fake_bluez::FakeBluez> fake_;
  SimPhone phone_;
  BluezPhoneBridge bridge_;
  HelperChild helper_;
};

}  // namespace palisor::testing

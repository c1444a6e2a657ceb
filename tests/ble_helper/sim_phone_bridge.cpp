/*
 * Lets a scripted phone act through a fake BlueZ. Lines from the phone arrive in play_line(),
 * which changes the fake's adapter, devices and services, and notification values arrive in
 * deliver(); in the other direction an observer on the fake reports the client's writes and scan
 * changes to the phone. Devices are first collected in devices_ and handed to the fake only when
 * their setup is complete enough for a client to see. ids_ and extra_uuids_ are guarded by the
 * mutex, while devices_ and addresses_ are not, so play_line() and deliver() must not run at the
 * same time.
 */
#include "sim_phone_bridge.hpp"


namespace palisor::testing {
namespace {

using fake_bluez::BluezError;
using fake_bluez::CharacteristicScript;

// Builds the service from the phone's own table of characteristics. With data_out false that one
// entry is left out, which plays a phone that lacks it.
fake_bluez::ServiceScript companion_service(std::uint16_t handle, bool data_out) {
  fake_bluez::ServiceScript service;
  service.uuid = phone_service_uuid();
  service.handle = handle;
  for (const auto& c : phone_characteristics()) {
    if (c.name == "data_out" && !data_out) continue;
    service.characteristics.push_back(CharacteristicScript{std::string(c.uuid), c.flags, std::nullopt});
  }
  return service;
}

}  // namespace

// Translates a pairing status of the script into the error BlueZ would report. No value means that
// pairing succeeds, which holds for 0 and for 3, already paired; a status not listed becomes the
// general failure.
std::optional<BluezError> pairing_error(int status) {
  using fake_bluez::bluez_error;
  switch (status) {
    case 0:
    case 3:
      return std::nullopt;
    case 4:
      return bluez_error("ConnectionAttemptFailed", "Page Timeout");
    case 7:
      return bluez_error("AuthenticationTimeout", "Authentication Timeout");
    case 9:
    case 19:  // the phone refuses the bond: BlueZ reports the failed authentication
      return bluez_error("AuthenticationFailed", "Authentication Failed");
    case 14:
      return bluez_error("AuthenticationCanceled", "Authentication Canceled");
    case 15:
      return bluez_error("InProgress", "In Progress");
    case 17:
      return bluez_error("AuthenticationRejected", "Authentication Rejected");
    default:
      return bluez_error("Failed", "Pairing failed");
  }
}

// The ATT code counts only with status 2: (2, 5) gives ATT error 5, while (1, 5) gives
// NotConnected. Status 2 without a code ends in the general failure.
BluezError write_error(int status, std::optional<int> att) {
  using fake_bluez::bluez_error;
  if (status == 2 && att) return fake_bluez::att_error(static_cast<std::uint8_t>(*att));
  if (status == 1) return bluez_error("NotConnected", "Not Connected");
  if (status == 3) return bluez_error("NotAuthorized", "Not Authorized");
  return bluez_error("Failed", "Operation failed");
}

// The observer is set before start(), so no write or scan change is missed once the phone is
// connected. If the connection fails it is removed again.
BluezPhoneBridge::BluezPhoneBridge(fake_bluez::FakeBluez& fake, const std::string& phone_env) : fake_(fake) {
  fake_.set_observer(fake_bluez::FakeBluez::Observer{
      [this](const fake_bluez::Write& write) {
        const auto name = phone_characteristic_name(write.characteristic);
        std::string id;
        {
          // play_line() changes ids_ under the same mutex. The id is copied out so that the lock
          // is released before write_seen() runs.
          std::lock_guard lock(mutex_);
          auto found = ids_.find(write.device);
          if (found != ids_.end()) id = found->second;
        }
        if (id.empty() || !name) return problem("a write the phone has no name for");
        write_seen(id, *name, write.value);
      },
      [this](bool on) { send(on ? "scan on" : "scan off"); }});
  start(phone_env);
  if (!connected()) fake_.set_observer({});
}

// The observer's callbacks hold this object, so they are removed first, and stop() runs while the
// members still exist.
BluezPhoneBridge::~BluezPhoneBridge() {
  fake_.set_observer({});
  stop();
}

// Replaces any earlier list. It is added to adverts played from now on; those already sent stay as
// they were.
void BluezPhoneBridge::advertise_uuids(std::vector<std::string> uuids) {
  std::lock_guard lock(mutex_);
  extra_uuids_ = std::move(uuids);
}

void BluezPhoneBridge::deliver(const std::string& device_id, const std::string& characteristic,
                               std::vector<PhoneBytes> values) {
  auto address = addresses_.find(device_id);
  const auto uuid = phone_characteristic_uuid(characteristic);
  if (address == addresses_.end() || !uuid) {
    problem("notification for an unknown device or characteristic");
  } else if (fake_.notify_all(address->second, *uuid, values) == fake_bluez::Delivery::Nobody) {
    problem("a notification on " + characteristic + " that the client did not subscribe to");
  }
}

// Plays one line: each next_phone_word() call takes a word off the front of rest, so the order of
// these calls is the order of the fields. A line that cannot be played is reported through
// problem().
void BluezPhoneBridge::play_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view head = next_phone_word(rest);
  if (head == "adapter" || head == "radio") {
    if (head == "adapter") {
      const std::string_view kind = next_phone_word(rest);
      if (kind != "present" && kind != "absent") return problem("adapter line the fake cannot play");
      fake_.set_adapter_present(kind == "present");
    }
    const auto power = phone_number<int>(rest);
    if (!power) return problem("malformed power");
    // Only 0 means powered. For example "radio 2" switches the power off and then sets the state
    // to off-blocked, while "radio 1" just switches it off.
    fake_.set_powered(*power == 0);
    if (*power == 2) fake_.set_power_state("off-blocked");
    return;
  }
  if (head == "advert") {
    const auto address = bluez_address(next_phone_word(rest));
    const std::string_view uuids = next_phone_word(rest);
    if (!address) return problem("malformed advert line");
    fake_bluez::FakeBluez::Advertisement advert;
    // The name is all that remains of the line, so it may contain spaces.
    advert.name = std::string(rest);
    std::vector<std::string> listed = phone_uuid_list(uuids);
    {
      std::lock_guard lock(mutex_);
      listed.insert(listed.end(), extra_uuids_.begin(), extra_uuids_.end());
    }
    advert.uuids = std::move(listed);
    advert.rssi = -55;
    // A device at this address has to be in the fake before its advert goes out. The added flag
    // keeps later adverts from adding it again.
    for (auto& [id, device] : devices_) {
      if (device.script.address == *address && !device.added) {
        device.added = true;
        fake_.add_device(device.script);
      }
    }
    return fake_.advertise(*address, advert);
  }
  const std::string_view first = next_phone_word(rest);
  if (head == "device") {
    const auto address = bluez_address(first);
    const std::string_view id = next_phone_word(rest);
    if (!address || id.empty()) return problem("malformed device line");
    fake_bluez::DeviceScript device;
    device.address = *address;
    if (!rest.empty()) device.name = std::string(rest);
    // A device counts as paired unless a later pairing line says otherwise.
    device.paired = true;
    addresses_[std::string(id)] = *address;
    {
      // Only ids_ needs the lock here, because the observer reads it.
      std::lock_guard lock(mutex_);
      ids_[*address] = std::string(id);
    }
    // Just stored, not yet given to the fake: lines that follow can still complete it. Repeating
    // an id replaces the stored device and clears its added flag.
    devices_[std::string(id)] = Device{std::move(device), false};
    return;
  }
  auto known = devices_.find(first);
  if (known == devices_.end()) return problem("a line about an unknown device");
  // A reference into devices_, so each change below is kept for the next time the device is added.
  fake_bluez::DeviceScript& device = known->second.script;
  // The device reaches the fake with the lines that set it up (pairing, gatt) or before any
  // later line about it, so a client never sees a half-made device.
  auto added = [&] {
    // Returns whether the fake already had the device. False means it has just received the whole
    // script, with everything set so far.
    if (!known->second.added) {
      known->second.added = true;
      fake_.add_device(device);
      return false;
    }
    return true;
  };
  if (head == "pairing") {
    const std::string_view kind = next_phone_word(rest);
    const auto status = phone_number<int>(next_phone_word(rest));
    // Checked before anything is changed, so a refused line leaves the device as it was. For
    // example, kind 8 with status 19 asks for confirmation and then fails authentication.
    if (!status || (kind != "-" && kind != "1" && kind != "8") || (!rest.empty() && rest != "hang")) {
      return problem("pairing line the fake cannot play");
    }
    device.paired = *status == 3;
    device.pairing.ask = kind == "-"   ? fake_bluez::PairingAsk::Nothing
                         : kind == "1" ? fake_bluez::PairingAsk::Authorization
                                       : fake_bluez::PairingAsk::Confirmation;
    device.pairing.failure = pairing_error(*status);
    device.pairing.hangs = rest == "hang";
    // A device the fake already has is handed over again with its new pairing script. One not yet
    // added waits for a later line.
    if (known->second.added) fake_.add_device(device);
    return;
  }
  if (head == "gatt") {
    const auto handle = phone_number<std::uint16_t>(next_phone_word(rest));
    const auto mtu = phone_number<std::uint16_t>(next_phone_word(rest));
    if (!handle || !mtu || (!rest.empty() && rest != "no_data_out")) return problem("malformed gatt line");
    device.services = {companion_service(*handle, rest.empty())};
    device.mtu = *mtu;
    // If the device was added just now, its script already carried the services and MTU. Otherwise
    // both are updated on the existing device.
    if (!added()) return;
    fake_.set_mtu(device.address, *mtu);
    return fake_.set_services(device.address, device.services);
  }
  // The remaining lines act on a device in the fake, so it is added first; whether it was there
  // before does not matter to them.
  added();
  if (head == "mtu") {
    const auto mtu = phone_number<std::uint16_t>(rest);
    if (!mtu) return problem("malformed mtu line");
    device.mtu = *mtu;
    return fake_.set_mtu(device.address, *mtu);
  }
  if (head == "connection") {
    if (rest == "down") return fake_.disconnect(device.address);
    if (rest != "up") problem("malformed connection line");
    return;  // a BlueZ client connects again itself
  }
  if (head == "refuse") {
    const auto uuid = phone_characteristic_uuid(next_phone_word(rest));
    const auto status = phone_number<int>(next_phone_word(rest));
    // "-" means no ATT code. Any other text must be a number, or the line is refused below.
    const std::optional<int> att = rest == "-" ? std::nullopt : phone_number<int>(rest);
    if (!uuid || !status || (rest != "-" && !att)) return problem("malformed refuse line");
    return fake_.refuse_writes(device.address, *uuid, write_error(*status, att));
  }
  problem("a line the fake cannot play: " + std::string(head));
}

}  // namespace palisor::testing

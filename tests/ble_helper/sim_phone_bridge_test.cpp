// The simulated phone over the fake BlueZ, seen by a plain BlueZ client in the helper's place:
// the phone's lines become BlueZ objects and behaviour, the client's writes come back to the
// phone in the helper's words.
#include "bluez_client.hpp"
#include "sim_phone_bridge.hpp"
#include "fake_bluez.hpp"
#include "link/gatt.hpp"
#include "sim_phone.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace palisor::testing {
namespace {

using fake_bluez::BluezClient;
using fake_bluez::FakeBluez;
using fake_bluez::ManagedObjects;

const std::string kPhoneAddress = "00:00:00:A1:B2:C3";  // the script's 0xa1b2c3
const std::string kPhonePath = "/org/bluez/hci0/dev_00_00_00_A1_B2_C3";
constexpr char kCharacteristic1[] = "org.bluez.GattCharacteristic1";
constexpr char kDeviceInterface[] = "org.bluez.Device1";

// The object path of the characteristic with `uuid`, or "" when there is none.
std::string characteristic_path(ManagedObjects& objects, std::string_view uuid) {
  for (auto& [path, interfaces] : objects) {
    auto c = interfaces.find(kCharacteristic1);
    if (c != interfaces.end() && c->second["UUID"] == uuid) return path;
  }
  return "";
}

class SimPhoneBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeBluez::start();
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    phone = std::make_unique<SimPhone>();
    bridge = std::make_unique<BluezPhoneBridge>(*fake, phone->env());
    ASSERT_TRUE(bridge->connected());
    ASSERT_TRUE(phone->accept());
    client = std::make_unique<BluezClient>(fake->address());
  }
  void TearDown() override {
    if (bridge) {
      EXPECT_EQ(bridge->problems(), std::vector<std::string>{});
    }
  }
  // Scans, lets the phone advertise, pairs through the agent and connects.
  void pair_and_connect() {
    ASSERT_TRUE(client->register_agent("/palisor/agent", "KeyboardDisplay", fake_bluez::AgentAnswer::Accept).ok());
    ASSERT_TRUE(client->call(fake_bluez::kAdapterPath, "org.bluez.Adapter1", "StartDiscovery").ok());
    ASSERT_EQ(phone->next_event(), "scan on");
    phone->advertise();
    ASSERT_TRUE(client->wait_signal("InterfacesAdded", kPhonePath));
    const fake_bluez::CallResult paired = client->call(kPhonePath, kDeviceInterface, "Pair");
    ASSERT_TRUE(paired.ok()) << paired.error << ": " << paired.message;
    ASSERT_TRUE(client->call(kPhonePath, kDeviceInterface, "Connect").ok());
    objects = client->managed_objects();
  }
  std::unique_ptr<FakeBluez> fake;
  std::unique_ptr<SimPhone> phone;
  std::unique_ptr<BluezPhoneBridge> bridge;
  std::unique_ptr<BluezClient> client;
  ManagedObjects objects;
};

TEST_F(SimPhoneBridgeTest, ThePhonesScriptBecomesTheDeviceItsPairingAndItsServiceTable) {
  // Not paired (the script has a pairing line): unseen until the client discovers.
  EXPECT_FALSE(client->managed_objects().contains(kPhonePath));
  pair_and_connect();
  EXPECT_EQ(client->agent_requests(),
            std::vector<std::string>{"RequestConfirmation " + kPhonePath + " 123456"});
  EXPECT_EQ(objects[kPhonePath][kDeviceInterface]["Name"], "Palisor");
  EXPECT_EQ(objects[kPhonePath][kDeviceInterface]["Paired"], "true");
  EXPECT_EQ(objects[kPhonePath][kDeviceInterface]["ServicesResolved"], "true");
  for (std::string_view uuid : {ble_helper::link::kCmdOutUuid, ble_helper::link::kStateInUuid,
                                ble_helper::link::kManifestInUuid, ble_helper::link::kCheckoutInUuid,
                                ble_helper::link::kTransferInUuid, ble_helper::link::kDataOutUuid}) {
    const std::string path = characteristic_path(objects, uuid);
    ASSERT_FALSE(path.empty()) << uuid;
    EXPECT_EQ(objects[path][kCharacteristic1]["MTU"], "185");
  }
  EXPECT_TRUE(objects.contains(kPhonePath + "/service0028"));

  // The phone's line reaches the bridge on its own socket: the change is read once it is signalled.
  const std::string state_in = characteristic_path(objects, ble_helper::link::kStateInUuid);
  phone->set_max_pdu(247);
  EXPECT_TRUE(client->wait_signal("PropertiesChanged", state_in, std::pair{"MTU", "247"}));
  EXPECT_EQ(client->get(state_in, kCharacteristic1, "MTU"), "247");
  phone->disconnect();
  EXPECT_TRUE(client->wait_signal("PropertiesChanged", kPhonePath, std::pair{"Connected", "false"}));
}

// The phone's lines advertise its name alone; through a filter on the service UUID only the
// advertisement that carries the UUID is reported (the fake's own tests show the name alone is not).
TEST_F(SimPhoneBridgeTest, AdvertisedUuidsJoinThePhonesAdvertisement) {
  const std::string service(ble_helper::link::kServiceUuid);
  ASSERT_TRUE(client->set_discovery_filter("le", true, {service}).ok());
  ASSERT_TRUE(client->call(fake_bluez::kAdapterPath, "org.bluez.Adapter1", "StartDiscovery").ok());
  ASSERT_EQ(phone->next_event(), "scan on");
  bridge->advertise_uuids({service});
  phone->advertise();
  ASSERT_TRUE(client->wait_signal("InterfacesAdded", kPhonePath));
  EXPECT_EQ(client->managed_objects()[kPhonePath][kDeviceInterface]["UUIDs"], "[" + service + "]");
}

TEST_F(SimPhoneBridgeTest, WritesReachThePhoneByNameAndItsNotificationsTheClient) {
  pair_and_connect();
  const std::string checkout_in = characteristic_path(objects, ble_helper::link::kCheckoutInUuid);
  ASSERT_TRUE(client->write_value(checkout_in, {0x7b, 0x7d}, "request").ok());
  EXPECT_EQ(phone->next_write("checkout_in"), (std::vector<std::uint8_t>{0x7b, 0x7d}));

  // The refusal reaches the bridge on the phone's socket: a later line whose change the client
  // sees shows it has been played.
  const std::string state_in = characteristic_path(objects, ble_helper::link::kStateInUuid);
  phone->refuse_writes("state_in", 2, 0x0e);
  phone->set_max_pdu(247);
  ASSERT_TRUE(client->wait_signal("PropertiesChanged", state_in, std::pair{"MTU", "247"}));
  const auto refused = client->write_value(state_in, {1}, "request");
  EXPECT_EQ(refused.error, "org.bluez.Error.Failed");
  EXPECT_EQ(refused.message, "Operation failed with ATT error: 0x0e");

  // data_out through StartNotify: raw values (line feeds and all), each its own change of Value.
  const std::string data_out = characteristic_path(objects, ble_helper::link::kDataOutUuid);
  ASSERT_TRUE(client->call(data_out, kCharacteristic1, "StartNotify").ok());
  std::vector<std::string> values;
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::uint8_t> value(244, static_cast<std::uint8_t>(i % 7 == 0 ? '\n' : i));
    values.push_back(fmt::format("{:02x}", fmt::join(value, "")));
    lines += phone->notify_line("data_out", value);
  }
  phone->send_lines(lines);
  std::vector<std::string> seen;
  for (const fake_bluez::Signal& signal : client->wait_signals(
           [&data_out](const fake_bluez::Signal& s) { return s.path == data_out && s.changed.contains("Value"); },
           values.size())) {
    seen.push_back(signal.changed.at("Value"));
  }
  EXPECT_EQ(seen, values);

  // cmd_out through StartNotify: a change of Value.
  const std::string cmd_out = characteristic_path(objects, ble_helper::link::kCmdOutUuid);
  ASSERT_TRUE(client->call(cmd_out, kCharacteristic1, "StartNotify").ok());
  phone->notify("cmd_out", {0x01, 0x02});
  EXPECT_TRUE(client->wait_signal("PropertiesChanged", cmd_out, std::pair{"Value", "0102"}));
}

}  // namespace
}  // namespace palisor::testing

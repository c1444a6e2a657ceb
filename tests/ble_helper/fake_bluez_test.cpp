// The fake BlueZ seen by a plain BlueZ client on its private bus: what it exports, what it
// records, and how it answers as BlueZ documents.
#include "bluez_client.hpp"
#include "fake_bluez.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace palisor::testing::fake_bluez {
namespace {

constexpr char kAdapter1[] = "org.bluez.Adapter1";
constexpr char kDevice1[] = "org.bluez.Device1";
constexpr char kChar1[] = "org.bluez.GattCharacteristic1";
const std::string kPhone = "5A:7B:1C:2D:3E:4F";
const std::string kService = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b";
const std::string kCmdOut = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4e";
const std::string kStateIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4c";

DeviceScript phone() {
  DeviceScript d;
  d.address = kPhone;
  d.name = "Palisor";
  d.rssi = -52;
  d.uuids = {kService};
  d.service_data = {{kService, {0x01, 0x02}}};
  d.manufacturer_data = {{0x004c, {0xaa}}};
  d.services = {ServiceScript{kService, 0x0028, true,
                              {CharacteristicScript{kCmdOut, {"notify"}, std::nullopt},
                               CharacteristicScript{kStateIn, {"write"}, std::nullopt}}}};
  return d;
}

const std::string kDevicePath = "/org/bluez/hci0/dev_5A_7B_1C_2D_3E_4F";
const std::string kCmdOutPath = kDevicePath + "/service0028/char0029";
const std::string kStateInPath = kDevicePath + "/service0028/char002c";

class FakeBluezTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeBluez::start();
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    client = std::make_unique<BluezClient>(fake->address());
  }
  // Scans until the phone is exported, then connects (the services resolve at once).
  void connect_phone() {
    ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
    fake->add_device(phone());
    ASSERT_TRUE(client->call(kDevicePath, kDevice1, "Connect").ok());
    ASSERT_TRUE(client->wait_signal("InterfacesAdded", kStateInPath));
  }
  std::unique_ptr<FakeBluez> fake;
  std::unique_ptr<BluezClient> client;
};

TEST_F(FakeBluezTest, ExportsTheAdapterAndTheAgentManagerAndFollowsThePower) {
  ManagedObjects objects = client->managed_objects();
  ASSERT_TRUE(objects.contains("/org/bluez"));
  EXPECT_TRUE(objects["/org/bluez"].contains("org.bluez.AgentManager1"));
  auto adapter = objects[kAdapterPath][kAdapter1];
  EXPECT_EQ(adapter["Powered"], "true");
  EXPECT_EQ(adapter["PowerState"], "on");
  EXPECT_EQ(adapter["Discovering"], "false");
  EXPECT_EQ(adapter["Address"], "00:1A:7D:DA:71:13");

  fake->set_powered(false);
  auto changed = client->wait_signal("PropertiesChanged", kAdapterPath);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed["Powered"], "false");
  EXPECT_EQ(changed->changed["PowerState"], "off");
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StartDiscovery").error, "org.bluez.Error.NotReady");

  fake->set_power_state("off-blocked");
  EXPECT_EQ(client->get(kAdapterPath, kAdapter1, "PowerState"), "off-blocked");
  fake->set_adapter_present(false);
  EXPECT_FALSE(client->managed_objects().contains(kAdapterPath));
  EXPECT_TRUE(client->wait_signal("InterfacesRemoved", kAdapterPath));
}

TEST_F(FakeBluezTest, ADeviceIsExportedOnlyWhileDiscoveringWithTheFilterRecorded) {
  fake->add_device(phone());
  EXPECT_FALSE(client->managed_objects().contains(kDevicePath));

  ASSERT_TRUE(client->set_discovery_filter("le", true, {kService}).ok());
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  ASSERT_TRUE(client->wait_signal("InterfacesAdded", kDevicePath));
  auto filter = fake->discovery_filter();
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->transport, "le");
  EXPECT_EQ(filter->duplicate_data, true);
  EXPECT_EQ(filter->uuids, std::vector<std::string>{kService});

  auto device = client->managed_objects()[kDevicePath][kDevice1];
  EXPECT_EQ(device["Address"], kPhone);
  EXPECT_EQ(device["AddressType"], "random");
  EXPECT_EQ(device["Name"], "Palisor");
  EXPECT_EQ(device["RSSI"], "-52");
  EXPECT_EQ(device["UUIDs"], "[" + kService + "]");
  EXPECT_EQ(device["ServiceData"], "{" + kService + ":0102}");
  EXPECT_EQ(device["ManufacturerData"], "{76:aa}");
  EXPECT_EQ(device["Paired"], "false");
  EXPECT_EQ(client->get(kAdapterPath, kAdapter1, "Discovering"), "true");

  fake->advertise(kPhone, -40, std::map<std::string, Bytes>{{kService, {0x03}}});
  auto changed = client->wait_signal("PropertiesChanged", kDevicePath);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed["RSSI"], "-40");
  EXPECT_EQ(changed->changed["ServiceData"], "{" + kService + ":03}");

  // A device without the filter's UUIDs is not reported, as BlueZ filters.
  DeviceScript other = phone();
  other.address = "11:22:33:44:55:66";
  other.uuids = {};
  fake->add_device(other);
  EXPECT_FALSE(client->managed_objects().contains("/org/bluez/hci0/dev_11_22_33_44_55_66"));
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StartDiscovery").error, "org.bluez.Error.InProgress");
  EXPECT_TRUE(client->call(kAdapterPath, kAdapter1, "StopDiscovery").ok());
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StopDiscovery").error, "org.bluez.Error.Failed");
}

}  // namespace
}  // namespace palisor::testing::fake_bluez

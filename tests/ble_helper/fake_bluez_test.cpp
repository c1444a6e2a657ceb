// The fake BlueZ seen by a plain BlueZ client on its private bus: what it exports, what it
// records, and how it answers as bluetoothd 5.66 does.
#include "bluez_client.hpp"
#include "fake_bluez.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing::fake_bluez {
namespace {

// The client helper's results are compared as text below: booleans as "true", byte arrays as hex,
// lists in brackets and maps in braces.
constexpr char kAdapter1[] = "org.bluez.Adapter1";
constexpr char kDevice1[] = "org.bluez.Device1";
constexpr char kChar1[] = "org.bluez.GattCharacteristic1";
const std::string kPhone = "5A:7B:1C:2D:3E:4F";
const std::string kService = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b";
const std::string kCmdOut = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4e";
const std::string kStateIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4c";

// The device most tests use. Its handles decide the object paths: the service sits at 0x0028, the
// first characteristic at 0x0029 with its value at 0x002a and its notification descriptor at
// 0x002b, so the second characteristic begins at 0x002c. Adding a characteristic or changing the
// first one's properties shifts the paths below.
DeviceScript phone() {
  DeviceScript d;
  d.address = kPhone;
  d.name = "Palisor";
  d.rssi = -52;
  d.uuids = {kService};
  d.service_data = {{kService, {0x01, 0x02}}};
  d.manufacturer_data = {{0x004c, {0xaa}}};
  d.services = {ServiceScript{kService, 0x0028, true,
                              {CharacteristicScript{kCmdOut, {"notify", "encrypt-notify"}, std::nullopt},
                               CharacteristicScript{kStateIn, {"write"}, std::nullopt}}}};
  return d;
}

// The address with underscores for colons gives the device's path. The two paths after it are
// built from this string, so it has to stay defined ahead of them: globals in one file are
// initialised in order.
const std::string kDevicePath = "/org/bluez/hci0/dev_5A_7B_1C_2D_3E_4F";
const std::string kCmdOutPath = kDevicePath + "/service0028/char0029";
const std::string kStateInPath = kDevicePath + "/service0028/char002c";

// Gives each test its own bus, fake and client. The client is declared after the fake, so it is
// destroyed first, while the bus it is connected to still runs.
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
    // Discovery has to run first: the phone is not paired, so it is exported only while a client
    // discovers, and Connect needs its object.
    ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
    fake->add_device(phone());
    ASSERT_TRUE(client->call(kDevicePath, kDevice1, "Connect").ok());
    // Waits for the last characteristic in the script, so that the GATT paths exist when the test
    // goes on.
    ASSERT_TRUE(client->wait_signal("InterfacesAdded", kStateInPath));
  }
  std::unique_ptr<FakeBluez> fake;
  std::unique_ptr<BluezClient> client;
};

// Walks the adapter through power off, power on and removal, and checks both the signals and what
// a client reads afterwards.
TEST_F(FakeBluezTest, ExportsTheAdapterAndTheAgentManagerAndFollowsThePower) {
  ManagedObjects objects = client->managed_objects();
  ASSERT_TRUE(objects.contains("/org/bluez"));
  EXPECT_TRUE(objects["/org/bluez"].contains("org.bluez.AgentManager1"));
  auto adapter = objects[kAdapterPath][kAdapter1];
  EXPECT_EQ(adapter["Powered"], "true");
  EXPECT_FALSE(adapter.contains("PowerState"));  // Debian's bluetoothd: no experimental features
  EXPECT_EQ(adapter["Discovering"], "false");
  EXPECT_EQ(adapter["Address"], "00:1A:7D:DA:71:13");

  fake->set_powered(false);
  auto changed = client->wait_signal("PropertiesChanged", kAdapterPath);
  ASSERT_TRUE(changed);
  // Comparing the whole map also proves that the signal carried no other property.
  EXPECT_EQ(changed->changed, (std::map<std::string, std::string>{{"Powered", "false"}}));
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StartDiscovery").error, "org.bluez.Error.NotReady");
  fake->set_power_state("on");  // rfkill unblocked: Powered follows
  EXPECT_EQ(client->get(kAdapterPath, kAdapter1, "Powered"), "true");
  fake->set_adapter_present(false);
  EXPECT_FALSE(client->managed_objects().contains(kAdapterPath));
  EXPECT_TRUE(client->wait_signal("InterfacesRemoved", kAdapterPath));
}

// Uses no fixture because PowerState is exported only with an option that the fixture's start()
// does not pass.
TEST(FakeBluezPowerState, IsExportedWhenAsked) {
  auto started = FakeBluez::start(FakeBluez::Options{.power_state = true});
  ASSERT_TRUE(started) << started.error();
  BluezClient client((*started)->address());
  EXPECT_EQ(client.get(kAdapterPath, kAdapter1, "PowerState"), "on");
  (*started)->set_powered(false);
  // PowerState follows a plain power change too, and "off-blocked" below is a state of its own
  // beside "off".
  EXPECT_EQ(client.get(kAdapterPath, kAdapter1, "PowerState"), "off");
  (*started)->set_power_state("off-blocked");
  EXPECT_EQ(client.get(kAdapterPath, kAdapter1, "PowerState"), "off-blocked");
}

// The phone is added before any discovery to show that it stays hidden, then appears once
// StartDiscovery runs with a filter it matches.
TEST_F(FakeBluezTest, ADeviceIsExportedOnlyWhileDiscoveringWithTheFilterRecorded) {
  fake->add_device(phone());
  EXPECT_FALSE(client->managed_objects().contains(kDevicePath));

  // The filter is set before StartDiscovery, the order in which a BlueZ client does it, and the
  // fake has to report the same three values back.
  ASSERT_TRUE(client->set_discovery_filter("le", true, {kService}).ok());
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  ASSERT_TRUE(client->wait_signal("InterfacesAdded", kDevicePath));
  auto filter = fake->discovery_filter();
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->transport, "le");
  EXPECT_EQ(filter->duplicate_data, true);
  // One UUID in, one UUID out: the filter is recorded as given, with nothing added.
  EXPECT_EQ(filter->uuids, std::vector<std::string>{kService});

  auto device = client->managed_objects()[kDevicePath][kDevice1];
  EXPECT_EQ(device["Address"], kPhone);
  EXPECT_EQ(device["AddressType"], "random");
  EXPECT_EQ(device["Name"], "Palisor");
  EXPECT_EQ(device["RSSI"], "-52");
  EXPECT_EQ(device["UUIDs"], "[" + kService + "]");
  EXPECT_EQ(device["ServiceData"], "{" + kService + ":0102}");
  // The company number is printed in decimal, so the script's 0x004c appears as 76.
  EXPECT_EQ(device["ManufacturerData"], "{76:aa}");
  EXPECT_EQ(device["Paired"], "false");
  EXPECT_EQ(client->get(kAdapterPath, kAdapter1, "Discovering"), "true");

  // A later advertisement changes the exported object. RSSI and service data both differ from the
  // script (-52 and 0102), so both are in the one signal awaited here.
  fake->advertise(kPhone, -40, std::map<std::string, Bytes>{{kService, {0x03}}});
  auto changed = client->wait_signal("PropertiesChanged", kDevicePath);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed["RSSI"], "-40");
  EXPECT_EQ(changed->changed["ServiceData"], "{" + kService + ":03}");

  // A device without the filter's UUIDs is not reported, as BlueZ filters.
  DeviceScript other = phone();
  // A copy of the phone under a second address and without UUIDs, so that the filter is what keeps
  // it out.
  other.address = "11:22:33:44:55:66";
  other.uuids = {};
  fake->add_device(other);
  EXPECT_FALSE(client->managed_objects().contains("/org/bluez/hci0/dev_11_22_33_44_55_66"));
  // The client's own discovery is still running, so a second start is refused; after the stop, a
  // second stop fails because there is nothing left to end.
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StartDiscovery").error, "org.bluez.Error.InProgress");
  EXPECT_TRUE(client->call(kAdapterPath, kAdapter1, "StopDiscovery").ok());
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StopDiscovery").error, "org.bluez.Error.Failed");
}

// A new bluetoothd knows no client's discovery, filter or agent. While org.bluez has no owner a
// call fails as the bus fails it; one started before its controller is up lists no adapter.
TEST_F(FakeBluezTest, ARestartedBluetoothdForgetsEveryClientsDiscoveryAndAgent) {
  // Registers an agent, a filter and a discovery first, so that each of them can be seen to be
  // gone after the restart. The client keeps its bus connection throughout, so the loss comes from
  // bluetoothd ending and not from the client leaving.
  ASSERT_TRUE(client->register_agent("/test/agent", "DisplayYesNo", AgentAnswer::Accept).ok());
  ASSERT_TRUE(client->set_discovery_filter("le", true, {kService}).ok());
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  const CallResult again = client->call(kAdapterPath, kAdapter1, "StartDiscovery");
  EXPECT_EQ(again.error, "org.bluez.Error.InProgress");
  EXPECT_EQ(again.message, "Operation already in progress");
  DeviceScript other = phone();
  other.address = "11:22:33:44:55:66";
  other.uuids = {};
  // This device is the probe for the filter: hidden while the filter stands, visible once it is
  // forgotten.
  fake->add_device(other);
  const std::string other_path = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  EXPECT_FALSE(client->managed_objects().contains(other_path));  // the filter's UUIDs

  fake->stop_bluetoothd();
  EXPECT_EQ(client->call(kAdapterPath, kAdapter1, "StartDiscovery").error, "org.freedesktop.DBus.Error.ServiceUnknown");
  // With false the service is back on the bus but has no adapter yet; set_adapter_present(true)
  // then brings it up.
  fake->start_bluetoothd(false);
  EXPECT_FALSE(client->managed_objects().contains(kAdapterPath));
  fake->set_adapter_present(true);
  EXPECT_EQ(client->get(kAdapterPath, kAdapter1, "Discovering"), "false");
  EXPECT_FALSE(fake->agent());
  EXPECT_FALSE(fake->discovering());
  // Discovering anew with no filter: every device is reported.
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  // The device was not added again. The fake still knows it after the restart, and no filter holds
  // it back now.
  EXPECT_TRUE(client->managed_objects().contains(other_path));

  // restart() does the stop and the start in one call. The StartDiscovery after it would answer
  // InProgress if the old discovery had survived.
  fake->restart();
  EXPECT_FALSE(fake->discovering());
  EXPECT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
}


// One row of the pairing table: what the phone asks, how the agent answers, and the outcome
// expected from both.
struct PairCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name = "";
  // Replaces the pairing part of phone(); the rest of the device stays the same in each case.
  PairingScript pairing;
  AgentAnswer answer = AgentAnswer::Accept;
  std::string error;                    // Pair's error name; empty: paired
  std::vector<std::string> requests;  // what the agent was asked
};

// Inherits the fixture's SetUp, so each case starts on a fresh bus with no bond left from the one
// before.
class FakeBluezPairing : public FakeBluezTest, public ::testing::WithParamInterface<PairCase> {};

// Runs one row: registers the agent, exports the phone, pairs, then checks the error, the
// questions the agent got and the resulting properties.
TEST_P(FakeBluezPairing, PairAsksTheRegisteredAgentAndEndsAsScripted) {
  const PairCase& c = GetParam();
  // Registered before Pair, since Pair puts its questions to the caller's agent.
  ASSERT_TRUE(client->register_agent("/palisor/agent", "KeyboardDisplay", c.answer).ok());
  auto agent = fake->agent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->path, "/palisor/agent");
  EXPECT_EQ(agent->capability, "KeyboardDisplay");
  EXPECT_TRUE(agent->default_agent);
  DeviceScript d = phone();
  // Set before add_device, which takes the script by argument.
  d.pairing = c.pairing;
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  fake->add_device(d);

  // The call returns when the pairing has ended, so the agent's requests can be read right after
  // it.
  const CallResult paired = client->call(kDevicePath, kDevice1, "Pair");
  EXPECT_EQ(paired.error, c.error) << paired.message;
  EXPECT_EQ(client->agent_requests(), c.requests);
  const bool ok = c.error.empty();
  if (ok) {
    // The keys arrive before Pair answers: Bonded, then Paired.
    std::vector<std::string> order;
    // Picks the device's signals that carry either key property and skips others, such as the one
    // for Connected.
    const auto keys = [](const Signal& signal) {
      return signal.path == kDevicePath && (signal.changed.contains("Bonded") || signal.changed.contains("Paired"));
    };
    // Collects names in order of arrival. Had Paired come first, the list would read Paired,
    // Bonded and the comparison below would fail.
    for (const Signal& signal : client->wait_signals(keys, 2)) {
      for (const char* name : {"Bonded", "Paired"}) {
        if (signal.changed.contains(name)) order.emplace_back(name);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Bonded", "Paired"}));
  }
  // A failed pairing must leave both properties false, not just Paired.
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "Paired"), ok ? "true" : "false");
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "Bonded"), ok ? "true" : "false");
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "Connected"), "true");  // Pair connects first
  if (ok) {
    // The bond made above is now in the way: a device that is paired already refuses a second
    // Pair.
    EXPECT_EQ(client->call(kDevicePath, kDevice1, "Pair").error, "org.bluez.Error.AlreadyExists");
  }
}

// Builds a row. `failure` is the phone's own refusal; left out, the outcome rests on the question
// asked and the agent's answer.
PairCase pair_case(const char* name, PairingAsk ask, AgentAnswer answer, std::string error,
                   std::vector<std::string> requests, std::optional<BluezError> failure = std::nullopt) {
  PairCase c;
  c.name = name;
  c.pairing.ask = ask;
  c.pairing.failure = std::move(failure);
  c.answer = answer;
  c.error = std::move(error);
  c.requests = std::move(requests);
  return c;
}

// No test here sets a passkey, so 123456 has to match the one the fake uses when the script names
// none.
const std::string kConfirm = "RequestConfirmation " + kDevicePath + " 123456";

// The last two rows end in the same error by different ways: in one the agent says no, in the
// other it accepts and the phone's scripted failure ends the pairing. The question reaches the
// agent in both.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeBluezPairing,
    ::testing::Values(
        pair_case("confirmed", PairingAsk::Confirmation, AgentAnswer::Accept, "", {kConfirm}),
        // Just Works in a bonding Pair started asks no agent.
        pair_case("just_works", PairingAsk::Authorization, AgentAnswer::Accept, "", {}),
        pair_case("nothing_asked", PairingAsk::Nothing, AgentAnswer::Accept, "", {}),
        pair_case("agent_rejects", PairingAsk::Confirmation, AgentAnswer::Reject, "org.bluez.Error.AuthenticationFailed",
                  {kConfirm}),
        pair_case("bond_refused", PairingAsk::Confirmation, AgentAnswer::Accept, "org.bluez.Error.AuthenticationFailed",
                  {kConfirm}, bluez_error("AuthenticationFailed", "Authentication Failed"))),
    [](const auto& info) { return std::string(info.param.name); });

// The agent never answers, so Pair stays open until another client cancels it.
TEST_F(FakeBluezTest, AnUnansweredPairEndsWithCancelPairingAndTheAgentIsToldToCancel) {
  ASSERT_TRUE(client->register_agent("/palisor/agent", "KeyboardDisplay", AgentAnswer::Ignore).ok());
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  fake->add_device(phone());
  CallResult paired;
  // Pair blocks its caller until the pairing ends, so it runs on a thread while this one cancels
  // it.
  std::thread pairing([&] { paired = client->call(kDevicePath, kDevice1, "Pair"); });
  // A second connection for the calls made while the first waits in Pair.
  BluezClient other(fake->address());
  // The agent has the question before the pairing is cancelled.
  ASSERT_EQ(client->wait_agent_requests(1).size(), 1u);
  // One pairing at a time for a device: a second Pair is refused and leaves the first one pending.
  EXPECT_EQ(other.call(kDevicePath, kDevice1, "Pair").error, "org.bluez.Error.InProgress");
  EXPECT_TRUE(other.call(kDevicePath, kDevice1, "CancelPairing").ok());
  // `paired` is written by the thread, so it may be read only after the join.
  pairing.join();
  EXPECT_EQ(paired.error, "org.bluez.Error.AuthenticationCanceled");
  // The agent hears of the end through Cancel, which must come after the question it belongs to.
  EXPECT_EQ(fake->agent_calls(), (std::vector<std::string>{"RequestConfirmation", "Cancel"}));
  EXPECT_EQ(fake->device_state(kPhone)->paired, false);
  // Cancelling a pending pairing leaves the keys alone. The second CancelPairing finds none
  // pending, so it answers DoesNotExist and yet purges them.
  EXPECT_FALSE(fake->device_state(kPhone)->keys_purged);
  // Without a bonding pending CancelPairing removes the kernel's keys.
  EXPECT_EQ(other.call(kDevicePath, kDevice1, "CancelPairing").error, "org.bluez.Error.DoesNotExist");
  EXPECT_TRUE(fake->device_state(kPhone)->keys_purged);
}

// Pair asks the caller's own agent, not the default one.
TEST_F(FakeBluezTest, PairAsksTheCallersAgent) {
  // This agent rejects, so the pairing further down would fail if it were asked instead of the
  // helper's.
  ASSERT_TRUE(client->register_agent("/desktop/agent", "KeyboardDisplay", AgentAnswer::Reject).ok());
  BluezClient helper(fake->address());
  // The caller's agent accepts; both the successful Pair and the two request lists show which
  // agent got the question.
  ASSERT_TRUE(helper.register_agent("/helper/agent", "DisplayYesNo", AgentAnswer::Accept).ok());
  ASSERT_TRUE(client->call(kAdapterPath, kAdapter1, "StartDiscovery").ok());
  fake->add_device(phone());
  EXPECT_TRUE(helper.call(kDevicePath, kDevice1, "Pair").ok());
  EXPECT_EQ(helper.agent_requests(), std::vector<std::string>{kConfirm});
  EXPECT_EQ(client->agent_requests(), std::vector<std::string>{});
}

// Follows the writes from the exported objects to the phone: accepted, refused by the phone or by
// BlueZ, and held back. Successful writes are taken from the fake one by one with next_write().
TEST_F(FakeBluezTest, ExportsTheResolvedServiceAndAnswersWritesAsScripted) {
  connect_phone();
  ManagedObjects objects = client->managed_objects();
  EXPECT_EQ(objects[kDevicePath][kDevice1]["ServicesResolved"], "true");
  auto& service = objects[kDevicePath + "/service0028"]["org.bluez.GattService1"];
  EXPECT_EQ(service["UUID"], kService);
  EXPECT_EQ(service["Device"], kDevicePath);
  EXPECT_EQ(service["Primary"], "true");
  auto& cmd_out = objects[kCmdOutPath][kChar1];
  EXPECT_EQ(cmd_out["UUID"], kCmdOut);
  EXPECT_EQ(cmd_out["Flags"], "[notify]");  // no encrypt flag on a remote characteristic
  // phone() sets no MTU, so this is the fake's default.
  EXPECT_EQ(cmd_out["MTU"], "185");
  EXPECT_EQ(cmd_out["NotifyAcquired"], "false");
  // The script lists no descriptor; the fake adds this one for the notifying characteristic, two
  // handles after its declaration: 0x0029 + 2 = 0x002b.
  EXPECT_EQ(objects[kCmdOutPath + "/desc002b"]["org.bluez.GattDescriptor1"]["UUID"], kClientCharacteristicConfiguration);
  EXPECT_EQ(objects[kStateInPath][kChar1]["Service"], kDevicePath + "/service0028");

  ASSERT_TRUE(client->write_value(kStateInPath, {0x7b, 0x7d}, "request").ok());
  // Compares address, characteristic, bytes and write type at once, and takes the write out of the
  // fake's record.
  EXPECT_EQ(fake->next_write(), (Write{kPhone, kStateIn, {0x7b, 0x7d}, "request"}));
  // A request is sent whatever the properties say: the phone refuses it.
  EXPECT_EQ(client->write_value(kCmdOutPath, {1}, "request").message, "Write not permitted");
  // A command is turned down before it reaches the phone, so it has an error of its own and not
  // the phone's ATT answer.
  EXPECT_EQ(client->write_value(kCmdOutPath, {1}, "command").error, "org.bluez.Error.NotSupported");

  // Pairs an ATT error from the phone with the D-Bus error name and text a client gets for it.
  struct Refusal {
    BluezError error;
    std::string name;
    std::string message;
  };
  // Codes with a BlueZ error of their own lose their number: 0x05 becomes NotPermitted with "Not
  // paired". The others, such as 0x0e and 0x80 here, become Failed and keep the code in the
  // message.
  for (const Refusal& r : {Refusal{att_error(0x0e), "org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"},
                           Refusal{att_error(0x80), "org.bluez.Error.Failed", "Operation failed with ATT error: 0x80"},
                           Refusal{att_error(0x03), "org.bluez.Error.NotPermitted", "Write not permitted"},
                           Refusal{att_error(0x05), "org.bluez.Error.NotPermitted", "Not paired"},
                           Refusal{att_error(0x07), "org.bluez.Error.InvalidArguments", "Invalid offset"},
                           Refusal{att_error(0x0d), "org.bluez.Error.InvalidArguments", "Invalid Length"}}) {
    // Each call replaces the refusal set by the round before; nullopt after the loop lifts it.
    fake->refuse_writes(kPhone, kStateIn, r.error);
    const CallResult refused = client->write_value(kStateInPath, {1, 2}, "request");
    EXPECT_EQ(refused.error, r.name);
    EXPECT_EQ(refused.message, r.message);
  }
  fake->refuse_writes(kPhone, kStateIn, std::nullopt);
  EXPECT_TRUE(client->write_value(kStateInPath, {3}, "request").ok());
  // The next write on record is {3}. Had a refused one been kept, {1} or {1, 2} would come out
  // first.
  EXPECT_EQ(fake->next_write()->value, Bytes{3});  // the refused writes were not reported

  // A held write makes the next one InProgress; released, it succeeds.
  fake->hold_writes(kPhone, kStateIn, true);
  CallResult held;
  // The call gets no answer while writes are held, so it needs a thread.
  std::thread holding([&] { held = client->write_value(kStateInPath, {4}, "request"); });
  // A held write is reported at once, though unanswered. Waiting for it makes sure that it is
  // pending before the other client writes.
  EXPECT_EQ(fake->next_write()->value, Bytes{4});
  BluezClient other(fake->address());
  EXPECT_EQ(other.write_value(kStateInPath, {5}, "request").error, "org.bluez.Error.InProgress");
  fake->hold_writes(kPhone, kStateIn, false);
  // Releasing the hold lets the blocked call return; the join then makes `held` readable.
  holding.join();
  EXPECT_TRUE(held.ok()) << held.message;

  // The MTU belongs to the connection and not to one characteristic, so the new value also shows
  // on the one that takes writes.
  fake->set_mtu(kPhone, 247);
  EXPECT_EQ(client->get(kStateInPath, kChar1, "MTU"), "247");
}

// Takes the notifications over a socket and checks packet borders, order, loss under load, an
// empty value and the release on close.
TEST_F(FakeBluezTest, AcquireNotifyCarriesOneValueAPacketUntilTheClientClosesIt) {
  connect_phone();
  // The second part is absent when the call fails; otherwise it holds the descriptor and the MTU.
  // The test owns the descriptor and closes it.
  auto [acquired, socket] = client->acquire_notify(kCmdOutPath);
  ASSERT_TRUE(acquired.ok()) << acquired.message;
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->second, 185);
  EXPECT_EQ(client->get(kCmdOutPath, kChar1, "NotifyAcquired"), "true");
  // While the socket is out, both ways to subscribe are refused, even to the client that holds it.
  EXPECT_EQ(client->call(kCmdOutPath, kChar1, "StartNotify").error, "org.bluez.Error.NotPermitted");
  EXPECT_EQ(client->acquire_notify(kCmdOutPath).first.error, "org.bluez.Error.NotPermitted");

  // Many values: more than the socket holds at once. Each is its own packet, in order, and those
  // the full socket had no room for are lost, as bluetoothd drops them.
  std::vector<Bytes> values;
  // 2000 values of 180 bytes make 360000 bytes, which the test leaves unread until they are sent.
  // Each value fits the MTU of 185 less the 3 bytes of a notification's header, and its fill byte
  // is its index modulo 256, so neighbours differ.
  for (int i = 0; i < 2000; ++i) values.push_back(Bytes(180, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(fake->notify_all(kPhone, kCmdOut, values), Delivery::Socket);
  // Larger than any value sent, so a packet is not cut short and its length can be compared.
  std::vector<std::uint8_t> packet(4096);
  std::size_t received = 0;
  // MSG_DONTWAIT turns an empty socket into -1 and ends the loop instead of blocking.
  for (ssize_t got = ::recv(socket->first, packet.data(), packet.size(), MSG_DONTWAIT); got >= 0;
       got = ::recv(socket->first, packet.data(), packet.size(), MSG_DONTWAIT)) {
    ASSERT_LT(received, values.size());
    ASSERT_EQ(got, static_cast<ssize_t>(values[received].size()));
    // Packet n must equal value n. Nothing is read during the sending, so the values that got
    // through are the first ones and the loss is at the end; a gap in the middle would show here.
    ASSERT_TRUE(std::equal(values[received].begin(), values[received].end(), packet.begin()));
    ++received;
  }
  EXPECT_GT(received, 0u);
  // Fewer than 2000 proves that the socket did fill up, and so that the case of lost values was
  // reached.
  EXPECT_LT(received, values.size());
  // The loop above has emptied the socket, so this packet finds room.
  EXPECT_EQ(fake->notify(kPhone, kCmdOut, Bytes{}), Delivery::Socket);  // an empty value is an empty packet
  pollfd readable{socket->first, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  // A length of 0 is the empty packet here, since neither side has closed the socket yet.
  EXPECT_EQ(::recv(socket->first, packet.data(), packet.size(), 0), 0);
  ::close(socket->first);
  // The fake notices the close on its own time, so the test waits for the signal before it reads
  // the state. The pair picks the change to "false" and passes over the earlier one to "true".
  EXPECT_TRUE(client->wait_signal("PropertiesChanged", kCmdOutPath, std::pair{"NotifyAcquired", "false"}));
  EXPECT_FALSE(fake->notify_acquired(kPhone, kCmdOut));
  EXPECT_EQ(client->get(kCmdOutPath, kChar1, "NotifyAcquired"), "false");
}

// The second way to receive notifications: no socket, each value arrives as a PropertiesChanged
// signal for Value.
TEST_F(FakeBluezTest, StartNotifyCarriesEachValueAsAValueChange) {
  connect_phone();
  // Connected but not subscribed: the value goes to nobody, and it must not turn up in the signals
  // collected below.
  EXPECT_EQ(fake->notify(kPhone, kCmdOut, {9}), Delivery::Nobody);
  ASSERT_TRUE(client->call(kCmdOutPath, kChar1, "StartNotify").ok());
  EXPECT_EQ(client->get(kCmdOutPath, kChar1, "Notifying"), "true");
  EXPECT_EQ(fake->notify_all(kPhone, kCmdOut, {{1, 2}, {1, 2}}), Delivery::Value);
  // The same value twice is still two notifications.
  std::vector<std::string> seen;
  // Waits for two signals. If equal values were dropped as unchanged, the second would never come
  // and the comparison would fail.
  for (const Signal& s : client->wait_signals(
           [](const Signal& s) { return s.path == kCmdOutPath && s.changed.contains("Value"); }, 2)) {
    seen.push_back(s.changed.at("Value"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0102", "0102"}));
  EXPECT_TRUE(client->call(kCmdOutPath, kChar1, "StopNotify").ok());
  // The subscription is over, so there is nothing left to stop.
  EXPECT_EQ(client->call(kCmdOutPath, kChar1, "StopNotify").error, "org.bluez.Error.Failed");
}

// The GATT objects stay after a disconnect (BlueZ's cache): no MTU listed then, a write answers
// Failed "Not connected", and the next connection revalidates them without InterfacesAdded or an
// MTU signal. RemoveDevice takes them with the device.
TEST_F(FakeBluezTest, ADisconnectKeepsTheGattObjectsAndRemoveDeviceTakesThem) {
  connect_phone();
  // Acquired so that the test can see what a disconnect does to an open notification socket.
  auto [acquired, socket] = client->acquire_notify(kCmdOutPath);
  ASSERT_TRUE(socket);
  fake->disconnect(kPhone);
  EXPECT_EQ(fake->device_state(kPhone)->connected, false);
  // One snapshot after the disconnect: the device's flags are down, the characteristic is still
  // listed.
  ManagedObjects objects = client->managed_objects();
  EXPECT_EQ(objects[kDevicePath][kDevice1]["Connected"], "false");
  EXPECT_EQ(objects[kDevicePath][kDevice1]["ServicesResolved"], "false");
  ASSERT_TRUE(objects.contains(kCmdOutPath));
  EXPECT_FALSE(objects[kCmdOutPath][kChar1].contains("MTU"));
  pollfd hung{socket->first, POLLIN, 0};
  // A hang-up also wakes poll, so this returns 1 without a packet having been sent.
  ASSERT_EQ(::poll(&hung, 1, 10000), 1);
  char byte = 0;
  // No value was sent since the socket was acquired, so 0 can only mean the end of the connection
  // and not an empty packet.
  EXPECT_EQ(::recv(socket->first, &byte, 1, 0), 0);  // the socket hung up
  ::close(socket->first);
  const CallResult refused = client->write_value(kStateInPath, {1}, "request");
  EXPECT_EQ(refused.error, "org.bluez.Error.Failed");
  EXPECT_EQ(refused.message, "Not connected");
  EXPECT_TRUE(client->call(kDevicePath, kDevice1, "Disconnect").ok());  // not connected: success

  // Set while disconnected, to show that the new MTU is picked up by the next connection and read
  // from there.
  fake->set_mtu(kPhone, 247);
  ASSERT_TRUE(client->call(kDevicePath, kDevice1, "Connect").ok());
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "ServicesResolved"), "true");
  EXPECT_EQ(client->get(kCmdOutPath, kChar1, "MTU"), "247");
  std::size_t added = 0;
  std::size_t mtu_signals = 0;
  // Goes through the recorded signals from the test's start. InterfacesAdded is sent at "/", so
  // the object it concerns is in `object`; PropertiesChanged is sent on the object itself, so
  // there `path` is compared.
  for (const Signal& signal : client->signals()) {
    if (signal.member == "InterfacesAdded" && signal.object == kCmdOutPath) ++added;
    if (signal.path == kCmdOutPath && signal.changed.contains("MTU")) ++mtu_signals;
  }
  // The one is from connect_phone(); a second would mean that the reconnect exported the object
  // anew.
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(mtu_signals, 0u);

  EXPECT_TRUE(client->call_object(kAdapterPath, kAdapter1, "RemoveDevice", kDevicePath).ok());
  EXPECT_TRUE(client->wait_signal("InterfacesRemoved", kDevicePath));
  EXPECT_FALSE(client->managed_objects().contains(kDevicePath));
  // The first call took the object away, so the same path is unknown now.
  EXPECT_EQ(client->call_object(kAdapterPath, kAdapter1, "RemoveDevice", kDevicePath).error,
            "org.bluez.Error.DoesNotExist");
  // Still around and advertising: the running discovery finds it again.
  fake->advertise(kPhone, -50);
  // Discovery was started in connect_phone() and not stopped, which is why one advertisement is
  // enough to export the device again.
  EXPECT_TRUE(client->managed_objects().contains(kDevicePath));
}

// Splits connecting from resolving the services, then scripts a connection that fails.
TEST_F(FakeBluezTest, ServicesResolveWhenTheTestSaysAndAConnectFailsAsScripted) {
  DeviceScript d = phone();
  d.paired = true;  // known: exported without discovery
  // Keeps Connect from resolving the services; that waits for resolve_services().
  d.resolve = Resolve::WhenTold;
  fake->add_device(d);
  ASSERT_TRUE(client->managed_objects().contains(kDevicePath));
  // No discovery has reported the device, so there is no signal strength to list.
  EXPECT_FALSE(client->managed_objects()[kDevicePath][kDevice1].contains("RSSI"));
  ASSERT_TRUE(client->call(kDevicePath, kDevice1, "Connect").ok());
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "ServicesResolved"), "false");
  // Until the services are resolved, the device has no GATT objects below it.
  EXPECT_FALSE(client->managed_objects().contains(kCmdOutPath));
  fake->resolve_services(kPhone);
  EXPECT_EQ(client->get(kDevicePath, kDevice1, "ServicesResolved"), "true");
  EXPECT_TRUE(client->managed_objects().contains(kCmdOutPath));

  // Adding the same address again puts the new script in place of the old one, so the next Connect
  // meets the failure.
  d.connect_failure = bluez_error("ConnectionAttemptFailed", "Page Timeout");
  fake->add_device(d);
  const CallResult failed = client->call(kDevicePath, kDevice1, "Connect");
  EXPECT_EQ(failed.error, "org.bluez.Error.ConnectionAttemptFailed");
  EXPECT_EQ(failed.message, "Page Timeout");
}

}  // namespace
}  // namespace palisor::testing::fake_bluez

// The built helper on a private system bus with the fake BlueZ: its events, exactly as with the
// simulated radio, where bluetoothd cannot be made to answer so on the Bluetooth rig
// (tests/ble_rig, which pairs, finds a phone by either advertisement, is refused a bond, loses
// and finds the phone again and carries a whole session on the real stack): the adapter's states,
// the scan's filter, ceremonies that fail or time out, a bond never cancelled, the agent's bound,
// the GATT table, every refusal of a write, notifications, the MTU, the device id and a lying peer.
#include "bluez_phone.hpp"

#include "bluez_client.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {
// Named, so the unity build keeps these apart from the other helper suites' helpers.
namespace on_bluez {

using namespace bluez_phone;
using fake_bluez::bluez_error;
using fake_bluez::FakeBluez;

const std::string kReady = R"({"type":"ready"})";
const std::string kScanning = R"({"type":"log","level":"info","msg":"start_pairing requested — scanning"})";

std::string no_device(const std::string& state) {
  return R"({"type":"status","connected":false,"device_id":null,"helper_state":")" + state +
         R"(","checkout_capable":false,"transfer_capable":false,"data_plane":"pending"})";
}

// The helper's lines from start_pairing until the ceremony starts.
std::vector<std::string> until_ceremony() {
  return {kReady, kScanning, no_device("scanning"), status("scanning"), status("connecting")};
}
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}
const std::vector<std::string> kPairedAndReady = with(
    until_ceremony(), {status("connected"), kCandidate, status("connected", true), status("ready", true)});

struct Row {
  const char* name;
  FakeBluez::Options options;
  std::function<std::vector<std::string>(BluezWorld&)> run;  // the helper's lines of the row
  std::vector<std::string> lines;
};

std::vector<std::string> to_the_end(BluezWorld& world) {
  world.helper->close_input();
  return world.helper->finish();
}

// A phone whose ceremony or table the row changes.
std::function<std::vector<std::string>(BluezWorld&)> pairing(std::function<void(fake_bluez::DeviceScript&)> change,
                                                             std::string marker) {
  return [change, marker](BluezWorld& world) {
    fake_bluez::DeviceScript phone = device();
    change(phone);
    return world.pair(phone, marker);
  };
}

std::string failed(const std::string& type, const std::string& message) {
  return R"({"type":"log","level":"warn","msg":")" + message + R"("})" + "\n" + R"({"type":")" + type +
         R"(","message":")" + message + R"("})";
}
std::vector<std::string> split(const std::string& two_lines) {
  const std::size_t lf = two_lines.find('\n');
  return {two_lines.substr(0, lf), two_lines.substr(lf + 1)};
}

std::vector<Row> rows() {
  return {
      {"AdapterOff", {.adapter = true, .powered = false}, to_the_end, {kReady, no_device("bt_powered_off")}},
      {"NoAdapter",
       {.adapter = false},
       to_the_end,
       {kReady,
        R"x({"type":"log","level":"error","msg":"Bluetooth adapter unavailable: get default Bluetooth adapter: no result object (0x00000000)"})x",
        no_device("bt_unsupported")}},
      // Debian's bluetoothd has no PowerState: a blocked radio reads as powered off.
      {"RfkillBlocked",
       {},
       [](BluezWorld& w) {
         w.read_to(kReady);
         w.fake->set_power_state("off-blocked");
         return w.read_to("bt_powered_off");
       },
       {no_device("bt_powered_off")}},
      {"RfkillBlockedWithPowerState",
       {.power_state = true},
       [](BluezWorld& w) {
         w.fake->set_power_state("off-blocked");
         return w.read_to("bt_disabled");
       },
       {kReady, no_device("bt_disabled")}},
      {"PoweredOnLater",
       {.adapter = true, .powered = false},
       [](BluezWorld& w) {
         w.read_to("bt_powered_off");
         w.fake->set_powered(true);
         return w.read_to(R"("helper_state":"idle")");
       },
       {R"({"type":"log","level":"info","msg":"Bluetooth powered on"})", no_device("idle")}},
      {"PhoneOutOfRangeDuringPair",
       {},
       pairing([](auto& phone) { phone.pairing.failure = bluez_error("ConnectionAttemptFailed", "Page Timeout"); },
               "bond_refused"),
       with(until_ceremony(), split(failed("bond_refused", "pairing failed: pairing ceremony failed: DevicePairingResultStatus(4)")))},
      {"ManifestInMissing",
       {},
       pairing([](auto& phone) { phone.services[0].characteristics.erase(phone.services[0].characteristics.begin() + 2); },
               "pairing_failed"),
       with(until_ceremony(),
            split(failed("pairing_failed", "pairing failed: required characteristic not found for " + kManifestIn)))},
      // The link's encryption is read from the bond and this connection, never from Flags (a
      // remote characteristic lists no encrypt flag).
      {"CmdOutFlagsWithoutEncrypt",
       {},
       pairing([](auto& phone) { phone.services[0].characteristics[0].flags = {"read", "notify"}; }, R"("helper_state":"ready")"),
       kPairedAndReady},

      {"PairedButNotBonded",
       {},
       pairing([](auto& phone) { phone.pairing.bonds = false; }, "pairing_failed"),
       with(until_ceremony(),
            split(failed("pairing_failed", "pairing failed: CCCD subscription failed: encryption not confirmed")))},
  };
}

class HelperOnBluez : public ::testing::TestWithParam<Row> {};

TEST_P(HelperOnBluez, WritesTheseEvents) {
  BluezWorld world(GetParam().options);
  ASSERT_TRUE(world.fake);
  EXPECT_EQ(GetParam().run(world), GetParam().lines);
  world.helper->close_input();
  world.helper->finish();
  EXPECT_EQ(world.helper->exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, HelperOnBluez, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> agent_and_pair_calls(const FakeBluez& fake) {
  std::vector<std::string> members;
  for (const fake_bluez::Call& call : fake.calls()) {
    if (call.interface == "org.bluez.AgentManager1" || call.member == "Pair" || call.member == "CancelPairing") {
      members.push_back(call.member);
    }
  }
  return members;
}

// The helper scans for every LE advertisement (no UUID list: its own match decides), and answers
// the numeric comparison through its own agent, registered for the ceremony only and never made
// the default one.
TEST(HelperOnBluezPairing, FiltersTheScanAndConfirmsTheComparisonThroughItsOwnAgent) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  world.read_to(kReady);
  EXPECT_EQ(agent_and_pair_calls(*world.fake), std::vector<std::string>{});
  world.helper->write_line(R"({"type":"start_pairing"})");
  world.read_to(R"("helper_state":"scanning")");
  world.phone_arrives(device());
  world.read_to(R"("helper_state":"connected")");
  EXPECT_EQ(world.read_to(R"("helper_state":"ready")").back(), status("ready", true));
  const auto filter = world.fake->discovery_filter();
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->transport, "le");
  EXPECT_EQ(filter->duplicate_data, true);
  EXPECT_FALSE(filter->uuids);
  EXPECT_FALSE(world.fake->agent());
  EXPECT_EQ(agent_and_pair_calls(*world.fake), (std::vector<std::string>{"RegisterAgent", "Pair", "UnregisterAgent"}));
  EXPECT_EQ(world.fake->agent_calls(), std::vector<std::string>{"RequestConfirmation"});
  EXPECT_FALSE(world.fake->discovering());
  const auto state = world.fake->device_state(kAddress);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->paired && state->bonded && state->trusted && state->connected);
  world.helper->close_input();
  world.helper->finish();
  EXPECT_NE(world.helper->error_text().find("PairingRequested fired with kind DevicePairingKinds(8)\n"), std::string::npos);
}

// A ceremony the phone never finishes is given up after its 60 seconds, and cancelled: the
// agent, registered meanwhile with the capability of a numeric comparison, then goes.
TEST(HelperOnBluezPairing, AnUnansweredCeremonyIsCancelled) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  fake_bluez::DeviceScript phone = device();
  phone.pairing.hangs = true;
  world.pair(phone, R"("helper_state":"connecting")");
  for (int i = 0; i < 2000 && world.fake->call_count("Pair") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto agent = world.fake->agent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->capability, "DisplayYesNo");
  EXPECT_EQ(world.fake->call_count("RequestDefaultAgent"), 0U);
  EXPECT_EQ(world.read_to("pairing_failed"),
            split(failed("pairing_failed", "pairing failed: pairing ceremony timed out after 60s")));
  for (int i = 0; i < 1000 && world.fake->call_count("UnregisterAgent") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(agent_and_pair_calls(*world.fake),
            (std::vector<std::string>{"RegisterAgent", "Pair", "CancelPairing", "UnregisterAgent"}));
  EXPECT_FALSE(world.fake->device_state(kAddress)->keys_purged);
}

// Once the phone is bonded the ceremony has succeeded: a ceremony whose Pair never answers
// afterwards is not cancelled (BlueZ's CancelPairing would remove the kernel's keys).
TEST(HelperOnBluezPairing, ABondIsNeverCancelled) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  fake_bluez::DeviceScript phone = device();
  phone.pairing.answers_after_bonding = false;
  EXPECT_EQ(world.pair(phone, R"("helper_state":"ready")"), kPairedAndReady);
  world.helper->close_input();
  world.helper->finish();
  EXPECT_EQ(world.fake->call_count("CancelPairing"), 0U);
  const auto state = world.fake->device_state(kAddress);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->bonded && !state->keys_purged);
}

// The agent holds at most 16 requests of a ceremony unanswered (a PIN to show or to enter, which
// the helper never answers); a further one is rejected at once, and the held ones as the
// ceremony ends.
TEST(HelperOnBluezPairing, TheAgentHoldsABoundedNumberOfRequests) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  fake_bluez::DeviceScript phone = device();
  phone.pairing.ask = fake_bluez::PairingAsk::Nothing;
  phone.pairing.hangs = true;
  world.pair(phone, R"("helper_state":"connecting")");
  for (int i = 0; i < 1000 && world.fake->call_count("Pair") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(world.fake->call_count("Pair"), 1U);
  world.fake->ask_agent(kAddress, "RequestPasskey", 17);
  EXPECT_EQ(world.fake->agent_answers(1),
            std::vector<std::string>{"org.bluez.Error.Rejected: too many pairing requests waiting"});
  world.helper->write_line(R"({"type":"cancel_pairing"})");
  std::vector<std::string> answers = world.fake->agent_answers(17);
  ASSERT_EQ(answers.size(), 17U);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "org.bluez.Error.Rejected: pairing request not answered"), 16);
}

// A ready helper and its phone.
struct ReadyWorld : BluezWorld {
  explicit ReadyWorld(fake_bluez::DeviceScript phone = device()) {
    if (fake) {
      EXPECT_EQ(pair(std::move(phone), R"("helper_state":"ready")"), kPairedAndReady);
    }
  }
};

struct Refusal {
  fake_bluez::BluezError error;
  std::string result;  // status and protocol error as the helper reports them
};

std::string written_with(const std::string& characteristic, const std::string& result) {
  return "write to " + characteristic + " failed: GATT write failed: status=GattCommunicationStatus(" + result;
}

// Each refusal as bluetoothd answers WriteValue, as the helper reports it.
TEST(HelperOnBluezWrites, ARefusedWriteIsReportedWithItsAttError) {
  const std::vector<Refusal> refusals = {
      {fake_bluez::att_error(0x0e), "2), protocol_error=Some(14)"},  // the link dropped, or ATT's time-out
      {fake_bluez::att_error(0x80), "2), protocol_error=Some(128)"},
      {fake_bluez::att_error(0x02), "2), protocol_error=Some(2)"},
      {fake_bluez::att_error(0x03), "2), protocol_error=Some(3)"},
      {fake_bluez::att_error(0x05), "2), protocol_error=Some(5)"},
      {fake_bluez::att_error(0x06), "2), protocol_error=Some(6)"},
      {fake_bluez::att_error(0x07), "2), protocol_error=Some(7)"},
      {fake_bluez::att_error(0x08), "2), protocol_error=Some(8)"},
      {fake_bluez::att_error(0x0d), "2), protocol_error=Some(13)"},
      {bluez_error("Failed", "Operation failed"), "2), protocol_error=None"},
      {bluez_error("InProgress", "In Progress"), "2), protocol_error=None"},
      {bluez_error("Failed", "Not connected"), "1), protocol_error=None"},
  };
  ReadyWorld world;
  ASSERT_TRUE(world.fake);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.error.name + " " + refusal.error.message);
    world.fake->refuse_writes(kAddress, kStateIn, refusal.error);
    world.helper->write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
    const std::string text = written_with("state_in", refusal.result);
    EXPECT_EQ(world.read_to(R"("type":"error")"),
              (std::vector<std::string>{R"({"type":"log","level":"error","msg":")" + text + R"("})",
                                        R"({"type":"error","message":")" + text + R"("})"}));
  }
  world.fake->refuse_writes(kAddress, kStateIn, std::nullopt);
  world.helper->write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  const auto write = world.fake->next_write_to(kStateIn);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->value, (fake_bluez::Bytes{'{', '}'}));
  EXPECT_EQ(write->type, "request");
}

// A checkout write the phone refuses for lack of authentication reaches bluetoothd's client as
// NotPermitted "Not paired" (once BlueZ could not raise the link's security): the pairing is refused.
TEST(HelperOnBluezWrites, ACheckoutRefusedForAuthenticationIsAPairingRefusal) {
  ReadyWorld world;
  ASSERT_TRUE(world.fake);
  world.fake->refuse_writes(kAddress, kCheckoutIn, fake_bluez::att_error(0x05));
  world.helper->write_line(R"({"type":"pair_msg","payload":{"a":1}})");
  const std::vector<std::string> lines = world.read_to("pairing_refused");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"pairing_refused","message":")" + written_with("checkout_in", "2), protocol_error=Some(5)") + R"("})");
}

// A write that bluetoothd still holds makes the next one on that characteristic InProgress; the
// link dropping ends the held one with ATT error 0x0e, and the reconnected link writes again.
TEST(HelperOnBluezWrites, AHeldWriteEndsWithTheLink) {
  ReadyWorld world;
  ASSERT_TRUE(world.fake);
  world.fake->hold_writes(kAddress, kStateIn, true);
  world.helper->write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  for (int i = 0; i < 2000 && world.fake->call_count("WriteValue") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fake_bluez::BluezClient other(world.fake->address());
  const auto objects = other.managed_objects();
  std::string state_in;
  for (const auto& [path, interfaces] : objects) {
    auto c = interfaces.find("org.bluez.GattCharacteristic1");
    if (c != interfaces.end() && c->second.at("UUID") == kStateIn) state_in = path;
  }
  ASSERT_FALSE(state_in.empty());
  EXPECT_EQ(other.write_value(state_in, {'x'}, "request").error, "org.bluez.Error.InProgress");
  world.fake->hold_writes(kAddress, kStateIn, false);
  world.fake->disconnect(kAddress);
  world.read_to(R"("helper_state":"ready")");
  const auto again = world.fake->next_write_to(kStateIn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value, (fake_bluez::Bytes{'{', '}'}));
}

// Notifications reach the desktop as "cmd" events in order, as changes of Value after StartNotify
// whether or not BlueZ offers AcquireNotify (which 5.66 never answers when its CCCD write fails):
// an empty value too, and one of 512 bytes (the largest attribute value); a longer one is dropped
// with a warning.
TEST(HelperOnBluezNotifications, CmdOutValuesArriveInOrderThroughStartNotify) {
  const fake_bluez::Bytes longest(512, 'b');
  const fake_bluez::Bytes too_long(513, 'c');
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "AcquireNotify offered" : "StartNotify alone");
    fake_bluez::DeviceScript phone = device();
    for (auto& characteristic : phone.services[0].characteristics) characteristic.acquire_notify = offered;
    ReadyWorld world(phone);
    ASSERT_TRUE(world.fake);
    EXPECT_FALSE(world.fake->notify_acquired(kAddress, kCmdOut));
    EXPECT_EQ(world.fake->call_count("AcquireNotify"), 0U);
    const fake_bluez::Delivery way = fake_bluez::Delivery::Value;
    EXPECT_EQ(world.fake->notify(kAddress, kCmdOut, {'{', '}'}), way);
    EXPECT_EQ(world.fake->notify_all(kAddress, kCmdOut, {{0x00, 0xff, 0x10}, {}, too_long, longest, {'a'}, {'a'}}), way);
    std::vector<std::string> events;
    for (int i = 0; i < 6; ++i) {
      const std::vector<std::string> lines = world.read_to(R"("type":"cmd")");
      ASSERT_FALSE(lines.empty());
      events.push_back(lines.back());
    }
    EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"cmd","payload_b64":"e30="})", R"({"type":"cmd","payload_b64":"AP8Q"})",
                                                R"({"type":"cmd","payload_b64":""})",
                                                R"({"type":"cmd","payload_b64":")" + base64::encode(longest) + R"("})",
                                                R"({"type":"cmd","payload_b64":"YQ=="})", R"({"type":"cmd","payload_b64":"YQ=="})"}));
    world.helper->close_input();
    world.helper->finish();
    const std::string warning = "warning: dropping a GATT notification of 513 bytes (the largest value is 512)\n";
    const std::string& text = world.helper->error_text();
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning));
  }
}

// The largest write follows the link's MTU: a value that fit one write goes in framed writes of
// MTU - 3 bytes once the MTU drops to 100.
TEST(HelperOnBluezWrites, TheMtuSizesTheWrites) {
  // cmd_out notifies through the bus, behind the MTU's change: its "cmd" event shows the helper
  // has seen the change.
  fake_bluez::DeviceScript phone = device();
  phone.services[0].characteristics[0].acquire_notify = false;
  ReadyWorld world(phone);
  ASSERT_TRUE(world.fake);
  const std::string json = R"({"k":")" + std::string(92, 'a') + R"("})";
  const std::string command = R"({"type":"update_state_queued","payload_b64":")" + base64::encode(json) + R"("})";
  world.helper->write_line(command);
  auto whole = world.fake->next_write_to(kStateIn);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->value.begin(), whole->value.end()), json);

  world.fake->set_mtu(kAddress, 100);
  world.fake->notify(kAddress, kCmdOut, {'{', '}'});
  world.read_to(R"("type":"cmd")");
  world.helper->write_line(command);
  std::string payload;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto chunk = world.fake->next_write_to(kStateIn);
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->value.empty());
    sizes.push_back(chunk->value.size());
    payload.append(chunk->value.begin() + (chunk->value[0] == 0x01 ? 5 : 1), chunk->value.end());
    if (chunk->value[0] == 0x03) break;
  }
  EXPECT_EQ(payload, json);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{97, 9}));
}

// The sizes of the framed writes of one state of 100 bytes.
std::vector<std::size_t> write_sizes(ReadyWorld& world) {
  const std::string json = R"({"k":")" + std::string(92, 'a') + R"("})";
  world.helper->write_line(R"({"type":"update_state_queued","payload_b64":")" + base64::encode(json) + R"("})");
  std::vector<std::size_t> sizes;
  for (;;) {
    auto chunk = world.fake->next_write_to(kStateIn);
    if (!chunk || chunk->value.empty()) return sizes;
    sizes.push_back(chunk->value.size());
    if (chunk->value[0] != 0x01 && chunk->value[0] != 0x02) return sizes;
  }
}

// The GATT objects outlive the disconnect and never signal the next connection's MTU: the helper
// reads it after the services resolve again.
TEST(HelperOnBluezWrites, EachConnectionReadsItsMtu) {
  ReadyWorld world;
  ASSERT_TRUE(world.fake);
  EXPECT_EQ(write_sizes(world), std::vector<std::size_t>{100});
  world.fake->disconnect(kAddress);
  world.fake->set_mtu(kAddress, 100);  // no signal: the device is not connected
  world.read_to(R"("helper_state":"ready")");
  EXPECT_EQ(write_sizes(world), (std::vector<std::size_t>{97, 9}));
}

// A device id that is no object path of this adapter (a record made on another platform) is never
// looked up on the bus: the pinned phone is unreachable until it pairs again.
TEST(HelperOnBluezIdentity, APinFromAnotherPlatformFindsNoDevice) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  world.helper->write_line(R"({"type":"set_pin","device_id":"BluetoothLE#BluetoothLE00:1a:7d:da:71:13-5a:7b:1c:2d:3e:4f"})");
  const auto lines = world.read_to("reconnecting");
  EXPECT_NE(lines.back().find(R"("helper_state":"reconnecting")"), std::string::npos);
  EXPECT_TRUE(contains(lines, R"x({"type":"log","level":"warn","msg":"Bluetooth reconnect failed: no result object (0x00000000)"})x"));
}

// A pin of an earlier version, the phone's object path, still finds the phone.
TEST(HelperOnBluezIdentity, APinInTheObjectPathFormFindsThePhone) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  fake_bluez::DeviceScript phone = device();
  phone.paired = true;
  world.fake->add_device(phone);
  world.helper->write_line(R"({"type":"set_pin","device_id":")" + kPath + R"("})");
  const auto lines = world.read_to(R"("helper_state":"ready")");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("device_id":")" + kPath + R"(")"), std::string::npos) << lines.back();
}

// A phone first seen under a private address is reported by its identity address once paired, and
// found by that id after bluetoothd restarts and lists it under its identity's path: no ceremony
// runs again.
TEST(HelperOnBluezIdentity, TheIdFollowsTheIdentityAddress) {
  const std::string identity_id = "bluez/00:1A:7D:DA:71:13/C4:11:22:33:44:55/random";
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  fake_bluez::DeviceScript phone = device();
  phone.address = "4A:7B:1C:2D:3E:4F";  // resolvable private
  phone.identity_address = "C4:11:22:33:44:55";
  phone.identity_type = "random";  // static
  const std::vector<std::string> lines = world.pair(phone, R"("helper_state":"ready")");
  EXPECT_TRUE(contains(lines, R"({"type":"candidate","device_id":")" + identity_id + R"(","name":"Palisor"})"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(identity_id), std::string::npos) << lines.back();
  world.helper->write_line(R"({"type":"set_pin","device_id":")" + identity_id + R"("})");
  world.fake->restart();
  const auto again = world.read_to(R"("helper_state":"ready")");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.back().find(identity_id), std::string::npos) << again.back();
  EXPECT_EQ(world.fake->call_count("Pair"), 1U);
}

// A client of the fake's bus beside org.bluez, on a connection of its own.
struct OtherClient {
  sd_bus* bus = nullptr;
  explicit OtherClient(const std::string& address) {
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      bus = sd_bus_unref(bus);
    }
  }
  ~OtherClient() { sd_bus_flush_close_unref(bus); }
};

// Only org.bluez's owner is BlueZ: another client's PropertiesChanged and InterfacesRemoved about
// the phone change nothing, and the helper's agent refuses its calls.
TEST(HelperOnBluezIdentity, AnotherClientIsNotBluez) {
  ReadyWorld world;
  ASSERT_TRUE(world.fake);
  // The agent is registered for ceremonies only; its object stays on the helper's connection.
  std::optional<fake_bluez::Call> agent;
  for (const fake_bluez::Call& call : world.fake->calls()) {
    if (call.member == "RegisterAgent") agent = call;
  }
  ASSERT_TRUE(agent);
  agent->path = "/org/palisor/ble_helper/agent";
  OtherClient other(world.fake->address());
  ASSERT_NE(other.bus, nullptr);
  ASSERT_GE(sd_bus_emit_signal(other.bus, kPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               "sa{sv}as", "org.bluez.Device1", 1, "Connected", "b", 0, 0),
            0);
  ASSERT_GE(sd_bus_emit_signal(other.bus, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "oas",
                               kPath.c_str(), 1, "org.bluez.Device1"),
            0);
  // The call follows the signals on one connection, so the helper has had them when it answers.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  EXPECT_LT(sd_bus_call_method(other.bus, agent->sender.c_str(), agent->path.c_str(), "org.bluez.Agent1",
                               "RequestConfirmation", &error, &reply, "ou", kPath.c_str(), 123456U),
            0);
  EXPECT_STREQ(error.name, "org.bluez.Error.Rejected");
  EXPECT_STREQ(error.message, "pairing agent answers org.bluez only");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);

  world.helper->write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  EXPECT_TRUE(world.fake->next_write_to(kStateIn));
  world.helper->close_input();
  for (const std::string& line : world.helper->finish()) {
    EXPECT_EQ(line.find("disconnected"), std::string::npos) << line;
    EXPECT_EQ(line.find("reconnecting"), std::string::npos) << line;
  }
}

struct QuietChange {
  const char* name;
  std::function<void(FakeBluez&, const std::string& address)> change;
};

// BlueZ reports devices, so only a sighting during the scan is an advertisement: a known phone's
// new Name or UUIDs alone, its RSSI invalidated or a restarted bluetoothd's listing find nothing,
// and a second phone's new RSSI, which comes later, is the one the helper takes.
TEST(HelperOnBluezScan, OnlyASightingIsAnAdvertisement) {
  using Advertisement = FakeBluez::Advertisement;
  const std::string battery = "0000180f-0000-1000-8000-00805f9b34fb";
  const std::vector<QuietChange> changes = {
      {"NameAlone", [](FakeBluez& fake, const std::string& address) {
         fake.advertise(address, Advertisement{std::nullopt, std::nullopt, "Palisor 2", std::nullopt});
       }},
      {"UuidsAlone", [&battery](FakeBluez& fake, const std::string& address) {
         fake.advertise(address, Advertisement{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{kService, battery}});
       }},
      {"RssiInvalidated", [](FakeBluez& fake, const std::string& address) { fake.lose_rssi(address); }},
      // No longer heard, so the new bluetoothd's discovery hears it no more: only its listing.
      {"BluetoothdRestarts", [](FakeBluez& fake, const std::string& address) {
         fake.lose_rssi(address);
         fake.restart();
       }},
  };
  const std::string quiet = "11:22:33:44:55:01";
  const std::string heard = "11:22:33:44:55:02";
  for (const QuietChange& row : changes) {
    SCOPED_TRACE(row.name);
    BluezWorld world;
    ASSERT_TRUE(world.fake);
    // Phones BlueZ knows (paired, so exported from the start), each one the helper would take.
    for (const auto& [address, rssi] : {std::pair{quiet, std::optional<std::int16_t>(-70)}, std::pair{heard, std::optional<std::int16_t>()}}) {
      fake_bluez::DeviceScript phone = device();
      phone.address = address;
      phone.paired = true;
      phone.rssi = rssi;
      world.fake->add_device(phone);
    }
    // Another client discovers first: the RSSI it hears is cached before the helper scans.
    fake_bluez::BluezClient other(world.fake->address());
    ASSERT_TRUE(other.call(fake_bluez::kAdapterPath, "org.bluez.Adapter1", "StartDiscovery").ok());
    world.helper->write_line(R"({"type":"start_pairing"})");
    world.read_to(R"("helper_state":"scanning")");
    for (int i = 0; i < 2000 && world.fake->call_count("StartDiscovery") < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(world.fake->call_count("StartDiscovery"), 2U);

    row.change(*world.fake, quiet);
    // The heard phone advertises all along (after a restart the helper's scan may start again as
    // the adapter returns), until the helper takes a phone.
    const std::string taken = R"("helper_state":"connecting")";
    std::vector<std::string> lines;
    for (int i = 0; i < 1200 && (lines.empty() || lines.back().find(taken) == std::string::npos); ++i) {
      world.fake->advertise(heard, static_cast<std::int16_t>(-50 - i % 2));
      for (auto line = world.helper->next_line_within(std::chrono::milliseconds(50)); line;
           line = world.helper->next_line_within(std::chrono::milliseconds(50))) {
        lines.push_back(*line);
        if (line->find(taken) != std::string::npos) break;
      }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(taken), std::string::npos);
    EXPECT_NE(lines.back().find("/" + heard + "/"), std::string::npos) << lines.back();
    for (const std::string& line : lines) EXPECT_EQ(line.find("/" + quiet + "/"), std::string::npos) << line;
    world.helper->close_input();
    world.helper->finish();
    EXPECT_EQ(world.helper->exit_code(), 0);
  }
}

// Waits (bounded by the guard, a guard against a hung helper) until the fake has `count` calls of
// `member`.
bool wait_for_calls(const FakeBluez& fake, const std::string& member, std::size_t count) {
  for (int i = 0; i < 2000 && fake.call_count(member) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fake.call_count(member) >= count;
}

// The phone advertises (a new RSSI, as a discovering bluetoothd reports each advertisement) until
// the helper takes it or writes a line with `other`; the helper's lines meanwhile.
std::vector<std::string> advertise_until_taken(BluezWorld& world, const std::string& address, const std::string& other) {
  const std::string taken = R"("helper_state":"connecting")";
  std::vector<std::string> lines;
  auto ended = [&] {
    return !lines.empty() && (lines.back().find(taken) != std::string::npos || lines.back().find(other) != std::string::npos);
  };
  for (int i = 0; i < 1200 && !ended(); ++i) {
    world.fake->advertise(address, static_cast<std::int16_t>(-50 - i % 2));
    for (auto line = world.helper->next_line_within(std::chrono::milliseconds(50)); line && !ended();
         line = world.helper->next_line_within(std::chrono::milliseconds(50))) {
      lines.push_back(*line);
    }
  }
  return lines;
}

bool any_line_with(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// bluetoothd restarts during the pairing scan and the engine reads the radio while the helper
// knows no adapter: the engine stops its scan (the helper's StopDiscovery reaching no owner, or the
// new bluetoothd, which knows no session of the helper's) and starts a new one as the adapter comes
// back; the discovery session, following the new owner as well, does not get in its way. The
// helper takes the advertising phone with no failed scan. (When the engine reads the radio only
// after the new bluetoothd listed the adapter, the session alone starts discovery again:
// bluez_discovery_test.cpp.)
TEST(HelperOnBluezScan, AScanGoesOnAfterBluetoothdRestartsInTheGap) {
  struct Gap {
    const char* name;
    bool ownerless;  // org.bluez has no owner in the gap (else a new bluetoothd without its adapter)
  };
  const std::string unknown = R"("helper_state":"bt_unknown")";
  for (const Gap gap : {Gap{"NewBluetoothdWithoutAdapter", false}, Gap{"Ownerless", true}}) {
    SCOPED_TRACE(gap.name);
    BluezWorld world;
    ASSERT_TRUE(world.fake);
    fake_bluez::DeviceScript phone = device();
    phone.paired = true;  // exported from the start; heard only from its advertisements
    phone.rssi.reset();
    world.fake->add_device(phone);
    world.helper->write_line(R"({"type":"start_pairing"})");
    world.read_to(R"("helper_state":"scanning")");
    ASSERT_TRUE(wait_for_calls(*world.fake, "StartDiscovery", 1));

    // The gap lasts until the engine has read the radio in it.
    if (gap.ownerless) {
      world.fake->stop_bluetoothd();
      world.read_to(unknown);
      world.fake->start_bluetoothd();
    } else {
      world.fake->restart(false);
      world.read_to(unknown);
      world.fake->set_adapter_present(true);
    }
    const std::vector<std::string> lines = advertise_until_taken(world, kAddress, "pairing_failed");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("helper_state":"connecting")"), std::string::npos) << lines.back();
    EXPECT_FALSE(any_line_with(lines, "pairing_failed"));
    world.helper->close_input();
    world.helper->finish();
    EXPECT_EQ(world.helper->exit_code(), 0);
    EXPECT_EQ(world.helper->error_text().find("Bluetooth discovery"), std::string::npos) << world.helper->error_text();
  }
}

// bluetoothd answers StopDiscovery once the controller has stopped scanning, and a StartDiscovery
// from the same connection before that is InProgress. Pairing cancelled and started again at once
// waits for the stop's answer before it starts discovery.
TEST(HelperOnBluezScan, AScanStartedAgainWaitsForItsHeldStop) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  world.fake->hold_discovery_stops(true);
  world.helper->write_line(R"({"type":"start_pairing"})");
  world.read_to(R"("helper_state":"scanning")");
  ASSERT_TRUE(wait_for_calls(*world.fake, "StartDiscovery", 1));
  world.helper->write_line(R"({"type":"cancel_pairing"})");
  world.read_to(R"("helper_state":"idle")");
  ASSERT_TRUE(wait_for_calls(*world.fake, "StopDiscovery", 1));
  // The scan started now ends with the next cancel, which waits for that scan's start.
  world.helper->write_line(R"({"type":"start_pairing"})");
  world.read_to(R"("helper_state":"scanning")");
  world.helper->write_line(R"({"type":"cancel_pairing"})");
  world.read_to(R"("helper_state":"idle")");
  EXPECT_EQ(world.fake->call_count("StartDiscovery"), 1U) << "a StartDiscovery while the helper's stop was held";
  world.fake->hold_discovery_stops(false);

  world.helper->write_line(R"({"type":"start_pairing"})");
  std::vector<std::string> lines = world.read_to(R"("helper_state":"scanning")");
  world.phone_arrives(device());
  const std::vector<std::string> more = world.read_to(R"("helper_state":"connecting")");
  lines.insert(lines.end(), more.begin(), more.end());
  EXPECT_FALSE(any_line_with(lines, "pairing_failed"));
  world.helper->close_input();
  world.helper->finish();
  EXPECT_EQ(world.helper->exit_code(), 0);
}

}  // namespace on_bluez
}  // namespace palisor::testing

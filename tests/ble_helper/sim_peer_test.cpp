// The simulated radio's line protocol: the adapter line and the peer's later lines applied to the
// platform, the refusal of lines it does not know, and raw notification values read in pieces.
#include "platform/sim_peer.hpp"

#include "link/gatt.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sim_radio_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace palisor::ble_helper::ble {
namespace {

TEST(SimPeerLines, TheAdapterLineScriptsTheAdapter) {
  auto present = parse_adapter_line("adapter present 1");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->present);
  EXPECT_EQ(present->radio_state, RadioPower{1});
  auto absent = parse_adapter_line("adapter absent 0");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->present);
  auto classic = parse_adapter_line("adapter no_le 0");
  ASSERT_TRUE(classic);
  EXPECT_EQ(classic->low_energy, false);
  for (const char* bad : {"adapter present", "adapter present x", "adapter maybe 0", "radio 0", "adapter present 0 extra"}) {
    EXPECT_EQ(parse_adapter_line(bad), std::unexpected(std::string("malformed adapter line"))) << bad;
  }
}

TEST(SimPeerLines, LaterLinesDriveThePlatform) {
  clock::ManualClock clock;
  SimPlatform platform(clock, SimAdapterScript{});
  std::vector<std::string> activity;
  platform.set_activity_sink([&activity](const std::string& line) { activity.push_back(line); });
  auto watcher = *platform.create_watcher();
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  ASSERT_TRUE(watcher->add_received([&seen](const AdvertisementReceived& received) -> Result<void> {
    auto advert = *received.advertisement();
    seen.emplace_back(*advert->local_name(), *advert->service_uuids());
    return {};
  }));
  ASSERT_TRUE(watcher->start());
  EXPECT_TRUE(apply_peer_line(platform, "advert 0xab - Palisor phone"));
  EXPECT_TRUE(apply_peer_line(platform, "advert 0xac 1234,abcd"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                      {"Palisor phone", {}}, {"", {"1234", "abcd"}}}));
  EXPECT_TRUE(apply_peer_line(platform, "device 0xab dev-1 My phone"));
  auto lookup = *platform.device_from_address(0xab);
  EXPECT_EQ((*lookup->results())->name(), Result<std::string>("My phone"));
  ASSERT_TRUE(watcher->stop());
  EXPECT_EQ(activity, (std::vector<std::string>{"scan on", "lookup 0xab", "scan off"}));

  EXPECT_TRUE(apply_peer_line(platform, "radio 2"));
  auto radio_op = *(*(*platform.default_adapter())->results())->get_radio();
  EXPECT_EQ((*radio_op->results())->state(), Result<RadioPower>(2));

  const std::pair<const char*, const char*> refused[] = {
      {"radio", "malformed radio line"},        {"radio on", "malformed radio line"},
      {"device 12 dev", "malformed device line"}, {"device 0x12", "malformed device line"},
      {"advert 0xzz - x", "malformed advert line"}, {"advert 0x12", "malformed advert line"},
      {"hello", "unknown line"},                  {"", "unknown line"},
  };
  for (const auto& [line, text] : refused) {
    EXPECT_EQ(apply_peer_line(platform, line), std::unexpected(std::string(text))) << line;
  }
}


// Waits for an operation the peer's reader ends; false after 20 s (a guard against a hang).
template <class T>
bool sim_peer_op_ends(const AsyncOpPtr<T>& op) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (op->status() == Result<AsyncStatus>(AsyncStatus::Started)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Connecting never waits for the peer: the adapter lookup waits for the first line instead, and
// ends as it says; the later lines are applied after it. A first line that is no adapter line,
// or a peer that goes away first, leaves no adapter and one warning.
TEST(SimPeerConnection, TheAdapterLookupWaitsForThePeersFirstLine) {
  clock::ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> warnings;
  WarningSink warn = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  };
  {
    palisor::testing::SimRadioPeer radio;
    auto peer = SimPeer::connect(radio.env().substr(std::string("PALISOR_BLE_SIM=").size()), clock, warn);
    ASSERT_TRUE(peer) << peer.error();
    AsyncOpPtr<AdapterPtr> lookup = *(*peer)->platform().default_adapter();
    EXPECT_EQ(lookup->status(), Result<AsyncStatus>(AsyncStatus::Started));
    ASSERT_TRUE(radio.accept());
    radio.send_bytes("adapter present 1\ndevice 0x1 dev-1 Phone\n");
    ASSERT_TRUE(sim_peer_op_ends(lookup));
    AdapterPtr adapter = *lookup->results();
    EXPECT_EQ((*(*adapter->get_radio())->results())->state(), Result<RadioPower>(1));
    // The later line is applied after the adapter line, on the reader's thread.
    Result<DevicePtr> device = std::unexpected(no_result_object());
    for (int tries = 0; !device && tries < 20000; ++tries) {
      AsyncOpPtr<DevicePtr> lookup_by_id = *(*peer)->platform().device_from_id("dev-1");
      ASSERT_TRUE(sim_peer_op_ends(lookup_by_id));
      device = lookup_by_id->results();
      if (!device) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)->name(), Result<std::string>("Phone"));
  }
  for (const char* first : {"radio 0\n", ""}) {
    SCOPED_TRACE(first);
    auto radio = std::make_unique<palisor::testing::SimRadioPeer>();
    auto peer = SimPeer::connect(radio->env().substr(std::string("PALISOR_BLE_SIM=").size()), clock, warn);
    ASSERT_TRUE(peer) << peer.error();
    AsyncOpPtr<AdapterPtr> lookup = *(*peer)->platform().default_adapter();
    ASSERT_TRUE(radio->accept());
    if (*first != '\0') {
      radio->send_bytes(first);
    } else {
      radio.reset();
    }
    ASSERT_TRUE(sim_peer_op_ends(lookup));
    EXPECT_EQ(lookup->results(), Result<AdapterPtr>(std::unexpected(no_result_object())));
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings, std::vector<std::string>{*first != '\0' ? "warning: simulated Bluetooth radio unavailable: malformed adapter line"
                                                                : "warning: simulated Bluetooth radio unavailable: peer sent no adapter line"});
    warnings.clear();
  }
}

// A peer's phone "dev-1" with its GATT service, and the warnings of the lines it refuses.
struct PeerPhone {
  clock::ManualClock clock;
  SimPlatform platform{clock, SimAdapterScript{}};
  SimPhones phones{platform, [](const std::string&) {}};
  std::vector<std::string> warnings;
  WarningSink warn = [this](const std::string& line) { warnings.push_back(line); };

  PeerPhone() {
    const std::string_view script = "device 0x1 dev-1 Phone\ngatt dev-1 12 247\n";
    EXPECT_EQ(apply_peer_input(script, phones, platform, warn).used, script.size());
  }
  CharacteristicPtr characteristic(std::string_view uuid) {
    DevicePtr device = *(*platform.device_from_id("dev-1"))->results();
    auto service = (*(*device->gatt_services(std::string(link::kServiceUuid)))->results()).services.at(0);
    return (*(*service->characteristics(std::string(uuid)))->results()).characteristics.at(0);
  }
  PeerInputStep apply(std::string_view input) { return apply_peer_input(input, phones, platform, warn); }
};

// Raw values carry any byte (line feeds too) and may arrive in pieces: a value still on its way
// is left for the next read, with its header line.
TEST(SimPeerLines, RawNotificationValuesArriveWholeWhateverTheirBytes) {
  PeerPhone peer;
  auto& warnings = peer.warnings;
  auto data_out = peer.characteristic(link::kDataOutUuid);
  std::vector<std::vector<std::uint8_t>> seen;
  ASSERT_TRUE(data_out->add_value_changed([&seen](Result<std::vector<std::uint8_t>> value) { seen.push_back(*value); }));

  const std::string input = std::string("notify_raw dev-1 data_out 4\n") + std::string("\n\0\xff\n", 4) + "radio 1\n";
  for (std::size_t cut = 0; cut < input.size(); ++cut) {
    seen.clear();
    // The input in two reads cut at `cut`: what the first leaves unused comes again with the rest.
    const PeerInputStep first = peer.apply(std::string_view(input).substr(0, cut));
    const std::string rest = input.substr(first.used);
    const PeerInputStep second = peer.apply(rest);
    EXPECT_EQ(second.used, rest.size()) << cut;
    EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{{0x0a, 0x00, 0xff, 0x0a}})) << cut;
  }
  EXPECT_TRUE(warnings.empty());

  const std::pair<const char*, const char*> refused[] = {
      {"notify_raw dev-1 data_out x\n", "malformed notify_raw line"},
      {"notify_raw dev-1 data_out\n", "malformed notify_raw line"},
      {"notify_raw dev-2 data_out 1\nz", "unknown phone"},
      {"notify_raw dev-1 nothing 1\nz", "unknown characteristic"},
  };
  for (const auto& [line, text] : refused) {
    warnings.clear();
    const std::string_view bad(line);
    EXPECT_EQ(peer.apply(bad).used, bad.size()) << line;
    EXPECT_EQ(warnings, std::vector<std::string>{"warning: simulated radio peer line refused: " + std::string(text)}) << line;
  }
  const PeerInputStep overlong = peer.apply("radio 1\nnotify_raw dev-1 data_out 65537\n");
  EXPECT_EQ(overlong.used, 8u);
  EXPECT_EQ(overlong.fatal, "warning: simulated radio peer sent an overlong value; disconnected");
}

// Raw values come in runs, one characteristic after another: each reaches its handler once and in
// the order of the lines around it, wherever the reads cut the input.
TEST(SimPeerLines, RunsOfRawValuesKeepTheOrderOfTheLines) {
  PeerPhone peer;
  std::vector<std::pair<char, std::vector<std::uint8_t>>> seen;
  for (const auto& [uuid, tag] : {std::pair{link::kDataOutUuid, 'd'}, std::pair{link::kCmdOutUuid, 'c'}}) {
    ASSERT_TRUE(peer.characteristic(uuid)->add_value_changed(
        [&seen, tag](Result<std::vector<std::uint8_t>> value) { seen.emplace_back(tag, *value); }));
  }
  const std::string input = std::string("notify_raw dev-1 data_out 2\n") + "\x01\n" + "notify_raw dev-1 data_out 1\n\x02" +
                            "notify_raw dev-1 cmd_out 1\n\x03" + "notify dev-1 data_out 04\n" +
                            "notify_raw dev-1 nothing 1\nz" + "notify_raw dev-1 nothing 1\nz" +
                            "notify_raw dev-1 data_out 1\n\x05";
  const std::vector<std::pair<char, std::vector<std::uint8_t>>> expected = {
      {'d', {0x01, 0x0a}}, {'d', {0x02}}, {'c', {0x03}}, {'d', {0x04}}, {'d', {0x05}}};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    seen.clear();
    peer.warnings.clear();
    const PeerInputStep first = peer.apply(std::string_view(input).substr(0, cut));
    const std::string rest = input.substr(first.used);
    EXPECT_EQ(peer.apply(rest).used, rest.size()) << cut;
    EXPECT_EQ(seen, expected) << cut;
    EXPECT_EQ(peer.warnings, std::vector<std::string>(2, "warning: simulated radio peer line refused: unknown characteristic")) << cut;
  }
}

}  // namespace
}  // namespace palisor::ble_helper::ble

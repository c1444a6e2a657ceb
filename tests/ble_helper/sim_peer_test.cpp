// The simulated radio's line protocol: the adapter line and the peer's later lines applied to the
// platform, and the refusal of lines it does not know.
#include "platform/sim_peer.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace palisor::ble_helper::ble

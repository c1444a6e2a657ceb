// The companion status reply: its exact text before any helper ran (sorted keys, no data_plane),
// and how the link record, the session, the keep-awake guard and the capabilities show in it.
#include "companion/status_command.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_ceremony.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palisor::companion {
namespace {

// Comparing the whole dump also catches an added or renamed key. device_id, phone_capabilities and
// the pairing phase are present as null, so a reader finds the keys before there is anything to
// report.
TEST(CompanionStatusTest, ReplyBeforeTheFirstHelperStart) {
  BleBridgeState bridge;
  EXPECT_EQ(companion_status_json(bridge).dump(),
            R"({"bridge_running":false,"checkout_capable":false,"connected":false,"device_id":null,)"
            R"("helper_state":"","pairing":{"changed_at_ms":0,"phase":null,"revision":0},"phone_capabilities":null,)"
            R"("session_established":false,"sleep_guard":"none",)"
            R"("transfer_capable":false,)"
            R"("voice_transport":{"outage_id":0,"retrying":false,"revision":0,"state":"disconnected"}})");
}

TEST(CompanionStatusTest, ReportsTheLinkSessionGuardAndCapabilities) {
  BleBridgeState bridge;
  begin_helper_instance(bridge.link);
  (void)apply_helper_status(bridge.link, nlohmann::json::parse(R"({"connected":true,"device_id":"AA:BB",
      "connection_id":"c1","helper_state":"linked","checkout_capable":true,"data_plane":"gatt"})"));
  // Default keys are enough: the reply shows that a session exists, not what its keys hold.
  bridge.handshake.establish(SessionKeys{});
  bridge.sleep_guard = SleepGuardState::Failed;
  bridge.phone_capabilities = std::vector<std::string>{"checkout", "bundles"};

  const Json status = companion_status_json(bridge);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["bridge_running"], true);
  EXPECT_EQ(status["device_id"], "AA:BB");
  EXPECT_EQ(status["helper_state"], "linked");
  EXPECT_EQ(status["checkout_capable"], true);
  // The helper status above does not mention this capability, so it stays false.
  EXPECT_EQ(status["transfer_capable"], false);
  EXPECT_EQ(status["data_plane"], "gatt");
  EXPECT_EQ(status["session_established"], true);
  EXPECT_EQ(status["sleep_guard"], "failed");
  EXPECT_EQ(status["phone_capabilities"], Json::parse(R"(["checkout","bundles"])"));
  // Starting the helper and applying one connected status bring the revision from 0 to 2.
  EXPECT_EQ(status["voice_transport"]["revision"], 2);

  // Keys without a connected phone are no established session; neither is a phone without keys.
  (void)apply_helper_status(bridge.link, nlohmann::json::parse(R"({"connected":false})"));
  // The keys are still installed at this point, so the lost link alone turns the answer to false.
  EXPECT_EQ(companion_status_json(bridge)["session_established"], false);
  (void)apply_helper_status(bridge.link, nlohmann::json::parse(R"({"connected":true,"device_id":"AA:BB"})"));
  // The phone is connected again, so this time only the missing keys can make the answer false.
  bridge.handshake.forget();
  EXPECT_EQ(companion_status_json(bridge)["session_established"], false);
}

TEST(CompanionStatusTest, PairingPhases) {
  struct Row {
    StatusPhase phase;
    const char* expected;
  };
  // Of the failures listed, only "cancelled" is shown as a phase, and its second argument
  // "bad_mac" does not appear in the reply. The other reasons give a null phase. The code is a
  // string, which keeps the leading zeros of "004201".
  const Row rows[] = {
      {StatusPhase::scanning(), R"({"phase":"scanning"})"},
      {StatusPhase::code("004201"), R"({"code":"004201","phase":"code"})"},
      {StatusPhase::waiting(), R"({"phase":"waiting"})"},
      {StatusPhase::paired("Pixel"), R"({"deviceName":"Pixel","phase":"paired"})"},
      {StatusPhase::committed("Pixel"), R"({"deviceName":"Pixel","phase":"committed"})"},
      {StatusPhase::incomplete(), R"({"phase":"incomplete"})"},
      {StatusPhase::failed("cancelled", "bad_mac"), R"({"phase":"failed","reason":"cancelled"})"},
      {StatusPhase::failed("timeout", std::nullopt), "null"},
      {StatusPhase::failed("bond_refused", std::nullopt), "null"},
      {StatusPhase::failed("window_closed", "persist_failed"), "null"},
      {StatusPhase::failed("already_paired", std::nullopt), "null"},
      {StatusPhase::failed("connection_refused", std::nullopt), "null"},
  };
  for (const Row& row : rows) {
    // A fresh bridge for each row, so the revision is 1 every time.
    BleBridgeState bridge;
    record_pairing_status(bridge.pairing.status, row.phase, 1700000000123);
    const Json pairing = companion_status_json(bridge)["pairing"];
    EXPECT_EQ(pairing["phase"].dump(), row.expected) << row.expected;
    // Holds for the null rows too: a failure that is not shown as a phase still counts as a change
    // and keeps its time.
    EXPECT_EQ(pairing["revision"], 1);
    EXPECT_EQ(pairing["changed_at_ms"], 1700000000123);
  }
}

}  // namespace
}  // namespace palisor::companion

// The link status record's update rules: status events with their edges and the retired
// connection, voice transport events with outages, and the resets of a helper instance.
#include "companion/link_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace palisor::companion {
namespace {

using nlohmann::json;

CompanionLinkStatus connected_record() {
  CompanionLinkStatus record;
  begin_helper_instance(record);
  apply_helper_status(record, json::parse(R"({"connected":true,"device_id":"AA","connection_id":"c1"})"));
  return record;
}

TEST(LinkStatusTest, StatusEventsReportEdgesOnceAndResetTheVoiceViewOnAChange) {
  CompanionLinkStatus record;
  begin_helper_instance(record);
  const auto up = json::parse(R"({"connected":true,"device_id":"AA","connection_id":"","data_plane":"GATT"})");
  StatusEdges edges = apply_helper_status(record, up);
  EXPECT_TRUE(edges.came_up);
  EXPECT_FALSE(record.connection_id.has_value());
  EXPECT_EQ(record.helper_state, "idle");
  EXPECT_FALSE(record.data_plane.has_value());
  const std::uint64_t revision = record.revision;
  edges = apply_helper_status(record, up);
  EXPECT_FALSE(edges.came_up);
  EXPECT_EQ(record.revision, revision);
  // Same device, a connection id now: a change of link.
  apply_helper_status(record, json::parse(R"({"connected":true,"device_id":"AA","connection_id":"c1","data_plane":"gatt"})"));
  EXPECT_EQ(record.revision, revision + 1);
  EXPECT_EQ(record.data_plane, DataPlaneState::Gatt);
  edges = apply_helper_status(record, json::parse(R"({"connected":false})"));
  EXPECT_TRUE(edges.went_down);
  // Every not-connected event moves the revision, also when already down; a non-object is no link.
  apply_helper_status(record, json::parse("[1]"));
  EXPECT_EQ(record.revision, revision + 3);
  EXPECT_FALSE(record.device_id.has_value());
}

TEST(LinkStatusTest, StatusOfTheRetiredConnectionChangesNothing) {
  CompanionLinkStatus record = connected_record();
  record.retired_connection_id = "c1";
  record.helper_state = "ready";
  record.checkout_capable = true;
  const CompanionLinkStatus before = record;
  const StatusEdges edges = apply_helper_status(
      record, json::parse(R"({"connected":true,"device_id":"BB","connection_id":"c1","helper_state":"scanning"})"));
  EXPECT_FALSE(edges.came_up || edges.went_down);
  EXPECT_EQ(record.device_id, before.device_id);
  EXPECT_EQ(record.helper_state, "ready");
  EXPECT_TRUE(record.checkout_capable);
  EXPECT_EQ(record.revision, before.revision);
}

TEST(LinkStatusTest, VoiceTransportStatesAndOutages) {
  CompanionLinkStatus record = connected_record();
  auto voice = [&](const char* state, bool retrying, const char* connection = "c1") {
    return apply_voice_transport(
        record, record.helper_generation,
        json{{"state", state}, {"retrying", retrying}, {"device_id", "AA"}, {"connection_id", connection}});
  };
  EXPECT_FALSE(voice("disconnected", false));
  EXPECT_FALSE(voice("ready", false, "other"));
  EXPECT_FALSE(apply_voice_transport(record, record.helper_generation + 1,
                                     json::parse(R"(["ready",false,"AA","c1"])")));
  EXPECT_TRUE(voice("unavailable", false));
  EXPECT_EQ(record.outage_id, 1u);
  // Recovering after unavailable stays unavailable; a retrying change alone still counts.
  EXPECT_TRUE(voice("recovering", true));
  EXPECT_EQ(record.state, VoiceTransportState::Unavailable);
  EXPECT_FALSE(voice("recovering", true));
  // A reset of the voice view on the same connection, then unavailable again: the same outage.
  apply_helper_status(record, json::parse(R"({"connected":true,"device_id":"AA","connection_id":"c2"})"));
  apply_helper_status(record, json::parse(R"({"connected":true,"device_id":"AA","connection_id":"c1"})"));
  EXPECT_TRUE(voice("unavailable", false));
  EXPECT_EQ(record.outage_id, 1u);
  // After ready the next outage is a new one; the array form and {name: null} both read.
  EXPECT_TRUE(apply_voice_transport(record, record.helper_generation, json::parse(R"(["ready",false,"AA","c1"])")));
  EXPECT_TRUE(apply_voice_transport(record, record.helper_generation,
                                    json::parse(R"({"state":{"unavailable":null},"retrying":false,"device_id":"AA","connection_id":"c1"})")));
  EXPECT_EQ(record.outage_id, 2u);
  EXPECT_EQ(voice_transport_payload(record).dump(),
            R"({"state":"unavailable","retrying":false,"revision":)" + std::to_string(record.revision) +
                R"(,"outage_id":2})");
}

TEST(LinkStatusTest, InstanceStartAndEndResetTheLinkButKeepTheOutageCount) {
  CompanionLinkStatus record = connected_record();
  record.outage_id = 5;
  const std::uint64_t revision = record.revision;
  EXPECT_TRUE(end_helper_instance(record));
  EXPECT_FALSE(record.bridge_running || record.connected);
  EXPECT_EQ(record.device_id, "AA");
  EXPECT_EQ(record.revision, revision + 1);
  begin_helper_instance(record);
  EXPECT_EQ(record.helper_generation, 2u);
  EXPECT_TRUE(record.bridge_running);
  EXPECT_EQ(record.outage_id, 5u);
  EXPECT_FALSE(end_helper_instance(record));
}

TEST(LinkStatusTest, PairedDevicesKeepOnlyObjectsWithBothTexts) {
  const auto devices = collect_paired_devices(
      json::parse(R"([{"id":"A","name":"a"},{"id":"B"},3,{"id":"C","name":7},{"id":"D","name":"d","x":1}])"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].id, "D");
}

}  // namespace
}  // namespace palisor::companion

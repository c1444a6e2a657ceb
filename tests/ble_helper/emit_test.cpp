// The event lines: exact bytes of each kind, the escapes, and the two builders.
#include "wire/emit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace palisor::ble_helper::wire {
namespace {

// Whole lines are compared, so field order and spacing count too. An absent device_id is written
// as null, whereas an absent clip_id_hash or gatt_ms leaves its key out.
TEST(EmitLine, WritesEachKindAsOneCompactLine) {
  // The largest values show that numbers keep their full unsigned width: a signed 64-bit step
  // would print -1, and a double would round up to 18446744073709551616.
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  const std::pair<Emit, std::string> cases[] = {
      {Ready{}, R"({"type":"ready"})"},
      {build_status_event(StatusRecord{}),
       R"({"type":"status","connected":false,"device_id":null,"helper_state":"idle","checkout_capable":false,"transfer_capable":false,"data_plane":"pending"})"},
      {build_status_event(StatusRecord{"dev", true, false, DataPlaneState::Gatt, HelperState::Ready}),
       R"({"type":"status","connected":true,"device_id":"dev","helper_state":"ready","checkout_capable":true,"transfer_capable":false,"data_plane":"gatt"})"},
      {Cmd{"AAEC"}, R"({"type":"cmd","payload_b64":"AAEC"})"},
      {Candidate{"dev", "Phone"}, R"({"type":"candidate","device_id":"dev","name":"Phone"})"},
      {PairedDevices{}, R"({"type":"paired_devices","devices":[]})"},
      {PairedDevices{{{"a", "A"}, {"b", "B"}}}, R"({"type":"paired_devices","devices":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})"},
      {L2capAudio{std::nullopt, {0, 1}, std::nullopt}, R"({"type":"l2cap_audio","byte_count":2,"data":"AAE="})"},
      {L2capAudio{u32max, {}, u64max},
       R"({"type":"l2cap_audio","clip_id_hash":4294967295,"byte_count":0,"data":"","gatt_ms":18446744073709551615})"},
      {L2capBundleChunk{"t", "m", u64max, {}, 0},
       R"({"type":"l2cap_bundle_chunk","token":"t","member_id":"m","offset":18446744073709551615,"byte_count":0,"data":"","gatt_ms":0})"},
      {L2capBundleAbort{"t", "m", "why"}, R"({"type":"l2cap_bundle_abort","token":"t","member_id":"m","reason":"why"})"},
      {Error{"e"}, R"({"type":"error","message":"e"})"},
      {BondRefused{"b"}, R"({"type":"bond_refused","message":"b"})"},
      {PairingFailed{"f"}, R"({"type":"pairing_failed","message":"f"})"},
      {PairingRefused{"r"}, R"({"type":"pairing_refused","message":"r"})"},
      {Log{LogLevel::Info, "i"}, R"({"type":"log","level":"info","msg":"i"})"},
      // Quote, backslash, LF, tab and the other controls escaped; "/", 0x7F and UTF-8 raw.
      {Log{LogLevel::Error, std::string("q\"b\\n\nt\tc\x01\b\f\r/\x7f\xc3\xa9\x1f") + '\0'},
       "{\"type\":\"log\",\"level\":\"error\",\"msg\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\b\\f\\r/\x7f\xc3\xa9\\u001f\\u0000\"}"},
  };
  for (const auto& [event, line] : cases) {
    // The expected texts leave out the newline, so exactly one has to end the line, while a line
    // feed inside a message stays escaped.
    EXPECT_EQ(emit_line(event), line + "\n");
  }
}

// StatusRecord has no connected field; the value is derived from the state, which is why both
// capability flags can stay false here.
TEST(EmitLine, ConnectedIsTrueOnlyForConnectedAndReady) {
  // Counts on the states being numbered from 0 without gaps and on BtUnknown being the last; a
  // state added after it would not be tried.
  for (int s = 0; s <= static_cast<int>(HelperState::BtUnknown); ++s) {
    const auto state = static_cast<HelperState>(s);
    const auto line = emit_line(build_status_event(StatusRecord{std::nullopt, false, false, DataPlaneState::Unavailable, state}));
    const bool connected = state == HelperState::Connected || state == HelperState::Ready;
    EXPECT_NE(line.find(connected ? "\"connected\":true" : "\"connected\":false"), std::string::npos) << line;
    // This compares the line with helper_state_name itself, so it shows that the two agree but not
    // that the spelling is right. The literals after the loop pin a few spellings.
    EXPECT_NE(line.find("\"helper_state\":\"" + std::string(helper_state_name(state)) + "\""), std::string::npos);
  }
  EXPECT_EQ(helper_state_name(HelperState::BtPoweredOff), "bt_powered_off");
  EXPECT_EQ(helper_state_name(HelperState::Rediscovering), "rediscovering");
  EXPECT_EQ(data_plane_name(DataPlaneState::Unavailable), "unavailable");
}

// The builders turn a delivery and an optional duration into an event. byte_count is the number of
// raw bytes, not the length of the base64 text: 4 bytes here become 8 characters.
TEST(EmitLine, DeliveriesBecomeL2capEventsWithTheirPayloadInBase64) {
  // The bytes are picked to reach both special characters and the padding: FB FF 00 splits into
  // 62, 63, 60, 0, which is "+/8A", and the lone 61 gives "YQ==".
  EXPECT_EQ(emit_line(build_l2cap_event(AudioDelivery{{0xFB, 0xFF, 0x00, 0x61}, 7}, 12)),
            "{\"type\":\"l2cap_audio\",\"clip_id_hash\":7,\"byte_count\":4,\"data\":\"+/8AYQ==\",\"gatt_ms\":12}\n");
  // An empty clip still gets its data key with an empty text, while the hash and the duration
  // disappear.
  EXPECT_EQ(emit_line(build_l2cap_event(AudioDelivery{{}, std::nullopt}, std::nullopt)),
            "{\"type\":\"l2cap_audio\",\"byte_count\":0,\"data\":\"\"}\n");
  // The offset is one past the 16-bit range and has to come out whole. Three bytes fill one base64
  // group, so no padding follows.
  EXPECT_EQ(emit_line(build_l2cap_event(BundleChunkDelivery{"tok", "mem", 65536, {1, 2, 3}}, std::nullopt)),
            "{\"type\":\"l2cap_bundle_chunk\",\"token\":\"tok\",\"member_id\":\"mem\",\"offset\":65536,\"byte_count\":3,"
            "\"data\":\"AQID\"}\n");
  // An abort carries no duration even when one is given.
  EXPECT_EQ(emit_line(build_l2cap_event(BundleAbortDelivery{"tok", "mem", "cancelled"}, 5)),
            "{\"type\":\"l2cap_bundle_abort\",\"token\":\"tok\",\"member_id\":\"mem\",\"reason\":\"cancelled\"}\n");
}

}  // namespace
}  // namespace palisor::ble_helper::wire

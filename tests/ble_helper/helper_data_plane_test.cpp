// The built helper receiving the simulated phone's PLDP transfers on data_out: a bundle member in
// two chunks and a voice clip with a lost frame arrive whole and in order, each acknowledged and
// settled over transfer_in (the clip also with the helper on BlueZ), frames out of order put
// right; a phone that stalls
// mid-transfer runs into the transfer deadline.
#include "helper_with_bluez_phone.hpp"
#include "helper_with_phone.hpp"
#include "link/gatt.hpp"
#include "sim_phone_data_plane.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <string>
#include <vector>

namespace palisor::testing {
namespace {

using TransferEnd = PhoneTransferResult::End;

constexpr const char* kBundleMode = R"({"type":"l2cap_mode","mode":"bundle","token":"tok-1234","member_id":"journal.jsonl"})";

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

PhoneTransferId id_of(std::uint8_t first) {
  PhoneTransferId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// The next event of the given type, as JSON.
nlohmann::json next_event_of(HelperChild& helper, const std::string& type) {
  const std::vector<std::string> lines = read_until(helper, R"({"type":")" + type + R"(")");
  if (lines.empty()) return {};
  return nlohmann::json::parse(lines.back(), nullptr, false);
}

// The largest write and notification fit a 244-byte slice.
SimPhoneScript slice_sized_phone() {
  SimPhoneScript script;
  script.max_pdu = 291;
  return script;
}

// A paired, ready helper with the phone.
struct ReadyHelper {
  SimPhone phone{slice_sized_phone()};
  HelperChild helper{{phone.env()}};
  ReadyHelper() { EXPECT_EQ(pair_with(phone, helper, R"("helper_state":"ready")").back(), kReadyWithCapabilities); }
};

// Asks for the bundle member, then for a state write: the link takes the expectation before it
// writes, so the phone streams only once the helper expects the member.
void expect_bundle_member(ReadyHelper& ready) {
  ready.helper.write_line(kBundleMode);
  ready.helper.write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  EXPECT_EQ(ready.phone.next_write("state_in"), (std::vector<std::uint8_t>{'{', '}'}));
}

TEST(HelperDataPlane, ABundleMemberArrivesChunkByChunkEachSettled) {
  ReadyHelper ready;
  expect_bundle_member(ready);
  const std::vector<std::uint8_t> member = random_bytes(9000, 1);
  const std::vector<std::pair<std::uint64_t, std::size_t>> chunks = {{0, 8192}, {8192, 808}};
  std::uint8_t id = 0x10;
  for (const auto& [offset, length] : chunks) {
    SCOPED_TRACE(offset);
    const std::span<const std::uint8_t> piece = std::span<const std::uint8_t>(member).subspan(offset, length);
    PhoneTransfer transfer = phone_transfer(kPhoneBundleStream, id_of(id++), bundle_chunk_frame(offset, piece));
    // Settled again with the same expectation: the second chunk needs no new l2cap_mode.
    const PhoneTransferResult result = stream_transfer(ready.phone, transfer);
    ASSERT_EQ(result.end, TransferEnd::Settled) << result.failure;
    const std::string id_text = transfer_id_text(transfer.id);
    const std::uint64_t total = transfer.bytes.size();
    ASSERT_GE(result.replies.size(), 2u);
    EXPECT_EQ(result.replies[result.replies.size() - 2], (PhoneDataControl{"data_ack", id_text, total}));
    EXPECT_EQ(result.replies.back(), (PhoneDataControl{"data_settled", id_text, total}));

    const nlohmann::json chunk = next_event_of(ready.helper, "l2cap_bundle_chunk");
    EXPECT_EQ(chunk["token"], "tok-1234");
    EXPECT_EQ(chunk["member_id"], "journal.jsonl");
    EXPECT_EQ(chunk["offset"], offset);
    EXPECT_EQ(chunk["byte_count"], length);
    EXPECT_EQ(chunk["data"], base64::encode(piece));
  }
  ready.helper.close_input();
  ready.helper.finish();
  EXPECT_EQ(ready.helper.exit_code(), 0);
}

// A clip whose eleventh frame the phone loses once, then the next clip, through a ready helper.
void lost_frame_clip_arrives_whole(SimPhone& phone, HelperChild& helper) {
  PhoneTransfer clip = phone_transfer(kPhoneAudioStream, id_of(0x40), random_bytes(20000, 2));
  clip.drop_once_at = 244 * 10;
  const PhoneTransferResult result = stream_transfer(phone, clip);
  ASSERT_EQ(result.end, TransferEnd::Settled) << result.failure;
  const std::string id_text = transfer_id_text(clip.id);
  EXPECT_NE(std::find(result.replies.begin(), result.replies.end(), PhoneDataControl{"data_nack", id_text, 244 * 10}),
            result.replies.end());
  EXPECT_EQ(result.replies.back(), (PhoneDataControl{"data_settled", id_text, 20000}));

  const nlohmann::json audio = next_event_of(helper, "l2cap_audio");
  EXPECT_EQ(audio["byte_count"], 20000);
  EXPECT_EQ(audio["data"], base64::encode(clip.bytes));
  EXPECT_FALSE(audio.contains("clip_id_hash"));
  EXPECT_TRUE(audio["gatt_ms"].is_number_unsigned());

  // The next clip replaces the settled one.
  PhoneTransfer next = phone_transfer(kPhoneAudioStream, id_of(0x50), random_bytes(500, 3));
  ASSERT_EQ(stream_transfer(phone, next).end, TransferEnd::Settled);
  EXPECT_EQ(next_event_of(helper, "l2cap_audio")["data"], base64::encode(next.bytes));
}

TEST(HelperDataPlane, AClipWithALostFrameIsResumedAtTheNackAndArrivesWhole) {
  ReadyHelper ready;
  lost_frame_clip_arrives_whole(ready.phone, ready.helper);
}

// The same phone role unchanged against the helper on BlueZ: its lines played on the fake BlueZ,
// its advertisement carrying the companion's service (what the helper's discovery filter lets in).
TEST(HelperDataPlaneOnBluez, AClipWithALostFrameIsResumedAtTheNackAndArrivesWhole) {
  BluezPhoneWorld world(slice_sized_phone());
  world.bridge().advertise_uuids({std::string(ble_helper::link::kServiceUuid)});
  const std::string ready = R"({"type":"status","connected":true,"device_id":")" + world.device_id() +
                            R"(","helper_state":"ready","checkout_capable":true,"transfer_capable":true,"data_plane":"gatt"})";
  ASSERT_EQ(pair_with(world.phone(), world.helper(), R"("helper_state":"ready")").back(), ready);
  lost_frame_clip_arrives_whole(world.phone(), world.helper());
  EXPECT_EQ(world.bridge().problems(), std::vector<std::string>{});
}

// Two frames handed on in the wrong order are put right without a nack; a frame lost with fewer
// frames behind it than the helper holds early is nacked once the helper's wait for it is over.
TEST(HelperDataPlane, FramesOutOfOrderAreTakenWithoutANackAndALateLossIsNackedAfterTheWait) {
  ReadyHelper ready;
  PhoneTransfer clip = phone_transfer(kPhoneAudioStream, id_of(0x48), random_bytes(244 * 20, 5));
  clip.swap_once_at = 244 * 3;
  clip.drop_once_at = 244 * 17;
  const PhoneTransferResult result = stream_transfer(ready.phone, clip);
  ASSERT_EQ(result.end, TransferEnd::Settled) << result.failure;
  std::vector<PhoneDataControl> nacks;
  for (const PhoneDataControl& reply : result.replies) {
    if (reply.kind == "data_nack") nacks.push_back(reply);
  }
  EXPECT_EQ(nacks, (std::vector<PhoneDataControl>{{"data_nack", transfer_id_text(clip.id), 244 * 17}}));
  EXPECT_EQ(next_event_of(ready.helper, "l2cap_audio")["data"], base64::encode(clip.bytes));
  // The next clip's first two frames swapped: it replaces the settled clip without a nack.
  PhoneTransfer next = phone_transfer(kPhoneAudioStream, id_of(0x58), random_bytes(244 * 4, 6));
  next.swap_once_at = 0;
  const PhoneTransferResult second = stream_transfer(ready.phone, next);
  ASSERT_EQ(second.end, TransferEnd::Settled) << second.failure;
  EXPECT_EQ(std::count_if(second.replies.begin(), second.replies.end(),
                          [](const PhoneDataControl& reply) { return reply.kind == "data_nack"; }),
            0);
  EXPECT_EQ(next_event_of(ready.helper, "l2cap_audio")["data"], base64::encode(next.bytes));
}

// The helper's own clock: 30 s and one more for the started 10240 bytes pass after the phone stops.
TEST(HelperDataPlane, AStalledBundleTransferTimesOutWithAnAbort) {
  ReadyHelper ready;
  expect_bundle_member(ready);
  const std::vector<std::uint8_t> payload = random_bytes(286, 4);
  PhoneTransfer transfer = phone_transfer(kPhoneBundleStream, id_of(0x60), bundle_chunk_frame(0, payload));
  transfer.frame_payload = 150;
  transfer.stall_after = 150;
  ASSERT_EQ(stream_transfer(ready.phone, transfer).end, TransferEnd::Stalled);
  // The one frame is acknowledged once the helper's queue is empty.
  const std::optional<std::vector<std::uint8_t>> ack = ready.phone.next_write("transfer_in");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(parse_data_control(*ack), (PhoneDataControl{"data_ack", transfer_id_text(transfer.id), 150}));

  const std::vector<std::string> lines = read_until(ready.helper, R"("type":"l2cap_bundle_abort")");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"({"type":"error","message":"GATT data-plane transfer timed out"})");
  EXPECT_EQ(lines.back(),
            R"({"type":"l2cap_bundle_abort","token":"tok-1234","member_id":"journal.jsonl","reason":"GATT data-plane transfer timed out"})");
  ready.helper.close_input();
  ready.helper.finish();
  EXPECT_EQ(ready.helper.exit_code(), 0);
}

// The phone waits for room for four frames of its eight-frame window each time: the helper's
// acknowledgements (every eighth, and the rest when its queue runs dry) still carry the clip through.
TEST(HelperDataPlane, APhoneThatRefillsHalfItsWindowAtATimeGetsTheClipThrough) {
  ReadyHelper ready;
  PhoneTransfer clip = phone_transfer(kPhoneAudioStream, id_of(0x70), random_bytes(244 * 37 + 5, 4));
  clip.window_frames = 8;
  clip.refill_frames = 4;
  const PhoneTransferResult result = stream_transfer(ready.phone, clip);
  ASSERT_EQ(result.end, TransferEnd::Settled) << result.failure;
  EXPECT_EQ(next_event_of(ready.helper, "l2cap_audio")["data"], base64::encode(clip.bytes));
}

// The phone reads the helper's replies in the compact form the helper writes without a JSON
// parser; any other form is left to the parser, and anything that is not exactly a reply is none.
TEST(PhoneDataControl, RepliesReadTheSameInTheirCompactFormAsThroughTheParser) {
  const std::pair<std::string, std::optional<PhoneDataControl>> cases[] = {
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":300})", PhoneDataControl{"data_ack", "ab", 300}},
      {R"({"kind":"data_nack","transfer_id":"ab","expected_offset":0})", PhoneDataControl{"data_nack", "ab", 0}},
      {R"({ "kind": "data_settled", "transfer_id": "ab", "next_offset": 7 })", PhoneDataControl{"data_settled", "ab", 7}},
      {R"({"kind":"data_ack","transfer_id":"a\u0062","next_offset":1})", PhoneDataControl{"data_ack", "ab", 1}},
      {R"({"kind":"data_nack","transfer_id":"ab","next_offset":0})", std::nullopt},
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":007})", std::nullopt},
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":-1})", std::nullopt},
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":18446744073709551616})", std::nullopt},
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":1,"more":2})", std::nullopt},
      {R"({"kind":"data_ack","transfer_id":"ab","next_offset":1}x)", std::nullopt},
      {R"({"kind":"data_ping","transfer_id":"ab","next_offset":1})", std::nullopt},
      {"{\"kind\":\"data_ack\",\"transfer_id\":\"a\xff\",\"next_offset\":1}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(parse_data_control(std::span(bytes, text.size())), expected) << text;
  }
}

}  // namespace
}  // namespace palisor::testing

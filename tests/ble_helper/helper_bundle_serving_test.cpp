// The simulated phone's bundle role through the built helper: the test plays the desktop (the
// "l2cap_mode" line, then the sealed "request" as "send_bundle"), the phone reads the request from
// transfer_in (in two pieces on this link's small writes), opens it and answers with one PLDP
// transfer per chunk; the helper's "l2cap_bundle_chunk" events carry every member whole, each
// chunk once. A request from a staged length starts there, and a phone told to stop after one
// chunk falls silent.
#include "helper_with_phone.hpp"
#include "sim_phone_bundles_radio.hpp"

#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace palisor::testing {
namespace {

using BundleEnd = RadioBundlePhone::End;

const std::array<std::uint8_t, 32> kSessionKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}();

std::optional<std::string> open_desktop_frame(std::span<const std::uint8_t> frame) {
  auto opened = companion_crypto::open_session_frame(kSessionKey, frame);
  if (!opened || opened->plane != 1) return std::nullopt;
  return std::string(opened->payload.begin(), opened->payload.end());
}

struct BundleServing : ::testing::Test {
  SimPhone phone{[] {
    SimPhoneScript script;
    script.max_pdu = 120;  // the desktop's sealed requests take two writes
    return script;
  }()};
  HelperChild helper{{phone.env()}};
  SimBundlePhone bundle{[] {
    SimBundleScript script;
    script.clips = 2;
    script.clip_bytes = 20000;
    return script;
  }()};
  RadioBundlePhone radio{phone, bundle, open_desktop_frame, 120 - 3 - 44};
  std::uint64_t seq = 0;

  void SetUp() override { ASSERT_EQ(pair_with(phone, helper, R"("helper_state":"ready")").back(), kReadyWithCapabilities); }

  // The desktop's side: the member's mode, then the request sealed as the bridge seals it.
  void request(const std::string& member, std::uint64_t offset) {
    helper.write_line(R"({"type":"l2cap_mode","mode":"bundle","token":")" + bundle.token() + R"(","member_id":")" + member + R"("})");
    nlohmann::ordered_json message{{"v", 2}, {"kind", "request"}, {"token", bundle.token()}, {"member_id", member}, {"offset", offset}};
    const std::string text = message.dump();
    const auto frame = companion_crypto::seal_session_frame(
        kSessionKey, 1, 0, ++seq, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    helper.write_line(R"({"type":"send_bundle","payload_b64":")" + base64::encode(frame) + R"("})");
  }

  // The member's bytes from `start` to `end` as the helper's chunk events carry them, in order.
  std::string chunks_between(const std::string& member, std::uint64_t start, std::uint64_t end) {
    std::string joined;
    for (std::optional<std::string> line = helper.next_line(); line; line = helper.next_line()) {
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.value("type", "") != "l2cap_bundle_chunk") continue;
      EXPECT_EQ(event["token"], bundle.token());
      EXPECT_EQ(event["member_id"], member);
      EXPECT_EQ(event["offset"].get<std::uint64_t>(), start + joined.size());
      const auto data = base64::decode(event["data"].get<std::string>());
      EXPECT_TRUE(data);
      if (!data) break;
      joined.append(data->begin(), data->end());
      if (start + joined.size() >= end) break;
    }
    return joined;
  }
};

TEST_F(BundleServing, EveryMemberArrivesWholeThroughTheHelperEachChunkOnce) {
  std::vector<std::string> members{"manifest.json", "envelope.json"};
  for (const SimBundleMember& member : bundle.manifest_members()) members.push_back(member.id);
  for (const std::string& member : members) {
    SCOPED_TRACE(member);
    request(member, 0);
    const std::optional<std::string> message = radio.next_message();
    ASSERT_TRUE(message) << radio.failure();
    EXPECT_EQ(nlohmann::json::parse(*message)["member_id"], member);
    const RadioBundlePhone::Outcome served = radio.answer(*message);
    ASSERT_EQ(served.end, BundleEnd::Served) << served.failure;
    EXPECT_EQ(chunks_between(member, 0, bundle.bytes(member).size()), bundle.bytes(member));
  }
  std::map<std::string, int> chunks_per_member;
  for (const auto& [chunk, count] : bundle.sent()) {
    EXPECT_EQ(count, 1) << chunk.first << "@" << chunk.second;
    EXPECT_EQ(chunk.second % 8192, 0u);
    ++chunks_per_member[chunk.first];
  }
  EXPECT_EQ(chunks_per_member["clips/1.aac"], 3);  // 20000 bytes: 8192, 8192, 3616
  EXPECT_EQ(chunks_per_member.size(), members.size());
  helper.close_input();
  helper.finish();
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST_F(BundleServing, ARequestFromAStagedLengthStartsThereAndAStoppedPhoneFallsSilent) {
  const std::string member = "clips/0.aac";
  bundle.stop_after = 1;
  request(member, 0);
  auto message = radio.next_message();
  ASSERT_TRUE(message) << radio.failure();
  EXPECT_EQ(radio.answer(*message).end, BundleEnd::Silent);
  EXPECT_EQ(chunks_between(member, 0, 8192), bundle.bytes(member).substr(0, 8192));

  bundle.stop_after.reset();
  request(member, 8192);
  message = radio.next_message();
  ASSERT_TRUE(message) << radio.failure();
  EXPECT_EQ(radio.answer(*message).end, BundleEnd::Served);
  EXPECT_EQ(chunks_between(member, 8192, bundle.bytes(member).size()), bundle.bytes(member).substr(8192));
  using Sent = std::map<std::pair<std::string, std::uint64_t>, int>;
  EXPECT_EQ(bundle.sent(), (Sent{{{member, 0}, 1}, {{member, 8192}, 1}, {{member, 16384}, 1}}));
}

}  // namespace
}  // namespace palisor::testing

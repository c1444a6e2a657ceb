// The whole road of a live session with the simulated phone's session role: handshake, open,
// update, a phone command to the page, a voice clip, the helper's death mid-session (the session
// reset its closed output causes), the reconnect with its replay in order, the phone's retry of a
// command that must not be applied twice, and the close. The desktop's lines are opened by the
// phone as it would; no line passes unsealed that should be sealed.
#include "companion/bridge_driver.hpp"
#include "companion/session/live_session.hpp"
#include "companion/session/session_manifest.hpp"
#include "core/base64.hpp"
#include "session_world.hpp"
#include "sim_phone_session.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

using testing::PhoneSession;
using testing::SessionWorld;

constexpr std::string_view kRoadManifest =
    R"({"v":2,"kind":"abc","session_token":"sess-42","behaviors":[{"id":1,"label":"Hit","color":"#112233"}],"antecedent_tags":[{"id":1,"label":"Demand"}],"consequence_tags":[{"id":1,"label":"Break"}],"allow_flag":true,"voice_notes":true})";

std::string road_abc_tag(std::uint64_t seq) {
  return R"({"v":2,"seq":)" + std::to_string(seq) +
         R"(,"ts_ms":5,"session_token":"sess-42","cmd":"abc_tag","entry_id":"e)" + std::to_string(seq) +
         R"(","frozen_ts_ms":5,"behavior_id":1,"antecedent_tag_ids":[1],"consequence_tag_ids":[1],"draft":false})";
}

class SessionRoadTest : public ::testing::Test {
 protected:
  SessionRoadTest() : phone(testing::test_pairing_key(), std::string(testing::kTestPairingId)) {
    world.store->stored = testing::test_pairing_record(0, false);
  }

  // hello, hello_ack, hello_confirm; answers the desktop lines that followed, opened by the phone.
  std::vector<std::pair<std::string, std::string>> handshake(std::uint8_t nonce) {
    world.dispatch(SessionWorld::cmd_event(phone.hello(nonce)));
    std::optional<std::string> confirm;
    for (const std::string& line : SessionWorld::plain_lines(world.posted())) {
      const Json parsed = Json::parse(line);
      if (parsed.value("type", "") == "pair_msg") confirm = phone.confirm(parsed.at("payload"));
    }
    EXPECT_TRUE(confirm) << "no hello_ack the phone accepts";
    if (!confirm) return {};
    world.dispatch(SessionWorld::cmd_event(*confirm));
    return phone_reads();
  }

  // Every sealed line posted since, opened by the phone (a line it cannot open fails the test).
  std::vector<std::pair<std::string, std::string>> phone_reads() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& message : world.posted()) {
      const auto* line = std::get_if<driver::Line>(&message);
      if (line == nullptr || !line->sealed) continue;
      auto opened = phone.open_line(line->text);
      EXPECT_TRUE(opened) << line->text;
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }

  void phone_sends(std::string_view message) { world.dispatch(SessionWorld::cmd_event(phone.seal(message))); }

  SessionWorld world;
  PhoneSession phone;
};

TEST_F(SessionRoadTest, ASessionSurvivesTheHelpersDeathWithoutApplyingACommandTwice) {
  using Reads = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(handshake(1), (Reads{{"update_state", R"({"session_absent":true,"state":"ended","v":2})"}}));
  EXPECT_TRUE(world.store->stored->confirmed);

  auto manifest = read_manifest_text(kRoadManifest);
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, *manifest));
  const std::string sent_manifest = write_session_manifest(*manifest, "classroom-pc");
  ASSERT_TRUE(update_live_state(*world.bridge, *read_state_body_text(R"({"state":"countdown","remaining_s":3})")));
  const std::string countdown = R"({"v":2,"state":"countdown","remaining_s":3,"session_token":"sess-42","state_revision":1})";
  EXPECT_EQ(phone_reads(), (Reads{{"open_session", sent_manifest}, {"update_state", countdown}}));

  phone_sends(road_abc_tag(1));
  ASSERT_EQ(world.event_payloads("companion:cmd").size(), 1u);

  // A voice note: announced, then sealed under the clip key of the session token.
  phone_sends(R"({"v":2,"seq":2,"ts_ms":6,"session_token":"sess-42","cmd":"voice_clip_start","clip_id":"3","press_ts_ms":6})");
  const auto clip = phone.seal_clip("sess-42", 3, "aac-bytes");
  world.dispatch(Json{{"type", "l2cap_audio"}, {"clip_id", 3}, {"data", base64::encode(std::span<const std::uint8_t>(clip))}});
  EXPECT_EQ(world.event_payloads("companion:l2cap_audio"),
            (std::vector<std::string>{R"({"clip_id":3,"data":")" + base64::encode(std::string_view("aac-bytes")) + R"("})"}));

  // The helper dies (kill -9): its output closes and the session is reset. The phone's old keys
  // open nothing any more, and nothing sealed leaves until a new handshake.
  reset_companion_session(*world.bridge);
  (void)world.posted();
  EXPECT_FALSE(update_live_state(*world.bridge, *read_state_body_text(R"({"state":"idle"})")));
  (void)world.posted();
  world.dispatch(SessionWorld::cmd_event(phone.seal(road_abc_tag(3))));
  EXPECT_EQ(world.event_payloads("companion:cmd").size(), 2u);  // only the voice_clip_start since

  // Reconnect: the ack tells the phone the last command applied; the replay comes in order.
  world.dispatch(SessionWorld::cmd_event(phone.hello(2)));
  bool saw_last_seq = false;
  std::optional<std::string> confirm;
  for (const std::string& line : SessionWorld::plain_lines(world.posted())) {
    const Json parsed = Json::parse(line);
    if (parsed.value("type", "") != "pair_msg") continue;
    saw_last_seq = parsed.at("payload").value("last_seq_applied", 0) == 2;
    confirm = phone.confirm(parsed.at("payload"));
  }
  EXPECT_TRUE(saw_last_seq);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(phone.epoch(), 2u);
  world.dispatch(SessionWorld::cmd_event(*confirm));
  EXPECT_EQ(phone_reads(), (Reads{{"open_session", sent_manifest}, {"update_state", R"({"v":2,"state":"idle","session_token":"sess-42","state_revision":2})"}}));

  // The phone retries what it is not sure arrived: seq 1 and 2 again, then a new command.
  phone_sends(road_abc_tag(1));
  phone_sends(road_abc_tag(2));
  phone_sends(road_abc_tag(3));
  const auto forwarded = world.event_payloads("companion:cmd");
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_NE(forwarded.back().find(R"("seq":3)"), std::string::npos);

  ASSERT_TRUE(close_live_session(*world.bridge));
  const auto messages = world.posted();
  std::vector<std::pair<std::string, std::string>> reads;
  for (const auto& message : messages) {
    if (const auto* line = std::get_if<driver::Line>(&message); line && line->sealed) reads.push_back(*phone.open_line(line->text));
  }
  EXPECT_EQ(reads, (Reads{{"update_state_queued", R"({"v":2,"state":"ended","session_token":"sess-42","state_revision":3})"}}));
  EXPECT_EQ(SessionWorld::plain_lines(messages), (std::vector<std::string>{R"({"type":"close_session"})"}));
}

}  // namespace
}  // namespace palisor::companion

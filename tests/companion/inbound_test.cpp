// Phone messages through the helper's "cmd" line: clear-text kinds, the envelope's checks against a
// hostile phone (each with its exact warning), the live-session gate, the ended-session retry, the
// state refresh, the expected voice clip and the pending acknowledgements.
#include "companion/session/inbound.hpp"

#include "capture_sink.hpp"
#include "companion/session/live_session.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "session_world.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

using testing::SessionWorld;

constexpr std::string_view kTarget = "palisor_lib::ble_bridge";
constexpr std::string_view kFailedToOpen =
    "envelope: inbound cmd failed to open (bad mac, wrong epoch, or stale/replayed seq) — dropped";
constexpr std::string_view kNoSession = "envelope: inbound cmd arrived with no established session — dropped";

std::string abc_tag(std::uint64_t seq, std::string_view token = "tok-1") {
  return R"({"v":2,"seq":)" + std::to_string(seq) + R"(,"ts_ms":100,"session_token":")" + std::string(token) +
         R"(","cmd":"abc_tag","entry_id":"e1","frozen_ts_ms":5,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[],"draft":false})";
}

std::string command(std::string_view kind_and_fields, std::uint64_t seq, std::string_view token = "tok-1") {
  return R"({"v":2,"seq":)" + std::to_string(seq) + R"(,"ts_ms":100,"session_token":")" + std::string(token) +
         R"(",)" + std::string(kind_and_fields) + "}";
}

class InboundTest : public ::testing::Test {
 protected:
  InboundTest() {
    world.establish(1);
    auto manifest = read_manifest_text(
        R"({"v":2,"kind":"interval","session_token":"tok-1","method":"MOMENTARY_TIME","buttons":[{"id":1,"label":"On"}],"interval_s":10,"allow_flag":true})");
    EXPECT_TRUE(open_live_session(*world.app, *world.bridge, *manifest));
    (void)world.posted();
  }

  // Sends the phone's sealed message with envelope number `envelope_seq`.
  void send_sealed(std::string_view payload, std::uint64_t envelope_seq) {
    const auto frame = world.phone_frame(payload, envelope_seq);
    world.dispatch(SessionWorld::cmd_event(frame));
  }

  std::vector<std::string> warnings() { return capture.sink().messages(logging::Level::Warn, kTarget); }
  std::vector<std::string> forwarded() { return world.event_payloads("companion:cmd"); }

  testing::ScopedCapture capture;
  SessionWorld world;
};

TEST_F(InboundTest, SealedLiveCommandReachesThePageOnce) {
  send_sealed(abc_tag(1), 1);
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded()[0],
            R"({"v":2,"seq":1,"ts_ms":100,"session_token":"tok-1","cmd":"abc_tag","entry_id":"e1","frozen_ts_ms":5,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[],"draft":false})");
  // A newer envelope with the same app seq is a repeat: dropped without a word.
  send_sealed(abc_tag(1), 2);
  send_sealed(abc_tag(2), 5);  // gaps in both numbers are fine
  EXPECT_EQ(forwarded().size(), 2u);
  EXPECT_TRUE(warnings().empty()) << warnings()[0];
  EXPECT_EQ(world.bridge->live_session.last_accepted_seq, 2u);
}

TEST_F(InboundTest, HostilePhoneIsRefusedWithTheExactWarning) {
  send_sealed(abc_tag(1), 10);
  ASSERT_EQ(forwarded().size(), 1u);
  capture.sink().clear();
  std::array<std::uint8_t, 32> foreign{};
  foreign.fill(0x33);
  const auto payload = abc_tag(7);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto tampered = world.phone_frame(payload, 12);
  tampered.back() ^= 1;
  const struct {
    std::string name;
    std::vector<std::uint8_t> frame;
    std::string_view warning;
  } cases[] = {
      {"replayed envelope", world.phone_frame(abc_tag(7), 10), kFailedToOpen},
      {"older envelope", world.phone_frame(abc_tag(7), 9), kFailedToOpen},
      {"epoch - 1", world.phone_frame(abc_tag(7), 11, 0), kFailedToOpen},
      {"bad mac", tampered, kFailedToOpen},
      {"another session's keys", companion_crypto::seal_session_frame(foreign, 1, 1, 13, bytes), kFailedToOpen},
      {"plane 2", world.phone_frame(abc_tag(7), 14, 1, 2), kFailedToOpen},
      {"33 bytes", std::vector<std::uint8_t>(33, 2), kFailedToOpen},
      {"clear-text abc_tag", std::vector<std::uint8_t>(payload.begin(), payload.end()), kFailedToOpen},
  };
  for (const auto& c : cases) {
    world.dispatch(SessionWorld::cmd_event(c.frame));
    EXPECT_EQ(warnings(), (std::vector<std::string>{std::string(c.warning)})) << c.name;
    capture.sink().clear();
  }
  EXPECT_EQ(forwarded().size(), 1u);
  // None of them moved the receive number: the next honest envelope is still 11.
  send_sealed(abc_tag(8), 11);
  EXPECT_EQ(forwarded().size(), 2u);

  // Without a session even a well-formed envelope has nowhere to go.
  {
    std::lock_guard lock(world.bridge->handshake_mutex);
    world.bridge->handshake.forget();
  }
  world.dispatch(SessionWorld::cmd_event(payload));
  EXPECT_EQ(warnings(), (std::vector<std::string>{std::string(kNoSession)}));
}

TEST_F(InboundTest, BadEventsAndUnparsablePayloads) {
  const struct {
    Json event;
    std::string warning;
  } cases[] = {
      {Json{{"type", "cmd"}}, R"(cmd stdout line missing payload_b64: "{\"type\":\"cmd\"}")"},
      {Json{{"type", "cmd"}, {"payload_b64", 7}}, R"(cmd stdout line missing payload_b64: "{\"payload_b64\":7,\"type\":\"cmd\"}")"},
      {Json{{"type", "cmd"}, {"payload_b64", "abc"}}, "cmd payload_b64 decode failed: length 3 is not a multiple of 4"},
      // Opens, but is no phone message: the number is used up all the same.
      {SessionWorld::cmd_event(world.phone_frame(R"({"v":2,"cmd":"mark"})", 3)),
       "envelope: verified payload (20 bytes) failed to parse as Command — dropped"},
      {SessionWorld::cmd_event(world.phone_frame(R"({"v":2,"cmd":"mark"})", 3)), std::string(kFailedToOpen)},
  };
  for (const auto& c : cases) {
    world.dispatch(c.event);
    EXPECT_EQ(warnings(), (std::vector<std::string>{c.warning})) << c.event.dump();
    capture.sink().clear();
  }
}

TEST_F(InboundTest, LiveSessionGate) {
  const struct {
    std::string message;
    std::vector<std::string> warnings;
    bool forwarded;
  } cases[] = {
      {abc_tag(1, "tok-2"), {"dropped phone command (seq=Some(1)): session_token mismatch"}, false},
      {command(R"("cmd":"flag")", 4), {}, true},
      {command(R"("cmd":"pause")", 4), {}, false},  // repeated seq: silent
      {command(R"("cmd":"undo")", 3), {}, false},   // late seq: silent
      // An MTS answer with no prompt open.
      {command(R"("cmd":"finish_mts","interval":3)", 5),
       {"dropped MTS answer (seq=Some(5), interval=3): interval echo does not match open prompt"}, false},
      // A plain mark of an interval with no prompt open is no answer.
      {command(R"("cmd":"mark","target":1,"interval":2)", 6), {}, true},
      {command(R"("cmd":"mark","target":1,"interval":2,"value":"yes")", 7),
       {"dropped MTS answer (seq=Some(7), interval=2): interval echo does not match open prompt"}, false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const std::size_t before = forwarded().size();
    send_sealed(c.message, ++sent);
    EXPECT_EQ(warnings(), c.warnings) << c.message;
    EXPECT_EQ(forwarded().size() - before, c.forwarded ? 1u : 0u) << c.message;
    capture.sink().clear();
  }
  EXPECT_EQ(world.event_payloads("companion:mts-answer-dropped"),
            (std::vector<std::string>{R"({"interval":3})", R"({"interval":2})"}));

  // With the prompt of interval 2 open, its answer passes and another interval's is dropped.
  world.bridge->live_session.mts_prompt_interval = 2;
  send_sealed(command(R"("cmd":"mark_mts","value":"no","interval":2)", 8), ++sent);
  send_sealed(command(R"("cmd":"finish_mts","interval":3)", 9), ++sent);
  EXPECT_EQ(forwarded().back(), R"({"v":2,"seq":8,"ts_ms":100,"session_token":"tok-1","cmd":"mark_mts","value":"no","interval":2})");
  EXPECT_EQ(world.event_payloads("companion:mts-answer-dropped").back(), R"({"interval":3})");

  // After the close nothing passes.
  capture.sink().clear();
  ASSERT_TRUE(close_live_session(*world.bridge));
  send_sealed(command(R"("cmd":"flag")", 20), ++sent);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"dropped phone command (seq=Some(20)): no open session"}));
}

TEST_F(InboundTest, VoiceClipStartSetsTheExpectedClip) {
  const struct {
    std::string clip_id;
    std::optional<std::uint32_t> expected;
  } cases[] = {{"12", 12u}, {"+7", 7u}, {"4294967295", 4294967295u}, {"-1", std::nullopt}, {"", std::nullopt},
               {"4294967296", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt}, {"0x1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_clip_id(c.clip_id), c.expected) << c.clip_id;

  send_sealed(command(R"("cmd":"voice_clip_start","clip_id":"+12","press_ts_ms":1)", 1), 1);
  EXPECT_EQ(world.bridge->expected_clip, (ExpectedClip{"tok-1", 12}));
  send_sealed(command(R"("cmd":"voice_clip_start","clip_id":"-1","press_ts_ms":1)", 2), 2);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            R"(voice_clip_start with unparseable clip_id ("-1") — leaving existing slot untouched)"}));
  EXPECT_EQ(world.bridge->expected_clip, (ExpectedClip{"tok-1", 12}));
  EXPECT_EQ(forwarded().size(), 2u);  // both still checked and forwarded
}

TEST_F(InboundTest, EndedSessionRetryAndStateRefresh) {
  ASSERT_TRUE(update_live_state(*world.bridge, *read_state_body_text(R"({"state":"idle"})")));
  (void)world.posted();
  // request_state with the live token: the last state, queued.
  send_sealed(R"({"v":2,"session_token":"tok-1","cmd":"request_state"})", 1);
  // ... with another token: nothing.
  send_sealed(R"({"v":2,"session_token":"tok-9","cmd":"request_state"})", 2);
  auto sealed = world.sealed_lines();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].type, "update_state_queued");
  EXPECT_EQ(sealed[0].payload, R"({"v":2,"state":"idle","session_token":"tok-1","state_revision":1})");

  ASSERT_TRUE(close_live_session(*world.bridge));
  (void)world.posted();
  const std::string ended = R"({"v":2,"state":"ended","session_token":"tok-1","state_revision":2})";
  // The phone ends a session the desktop already closed: the ended state again, not the page.
  send_sealed(command(R"("cmd":"end")", 9), 3);
  send_sealed(R"({"v":2,"session_token":"tok-1","cmd":"request_state"})", 4);
  sealed = world.sealed_lines();
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed[0].type, "update_state");
  EXPECT_EQ(sealed[0].payload, ended);
  EXPECT_EQ(sealed[1].type, "update_state_queued");
  EXPECT_EQ(sealed[1].payload, ended);
  EXPECT_EQ(forwarded().size(), 0u);
  // An end for another session falls through to the gate.
  send_sealed(command(R"("cmd":"end")", 10, "tok-0"), 5);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"dropped phone command (seq=Some(10)): no open session"}));
}

TEST_F(InboundTest, AcknowledgementsReachTheirWaiterOnly) {
  std::vector<std::string> outcomes;
  insert_pending_ack(*world.bridge, "tok-abcdefgh", AckKind::Checkout,
                     [&](std::string outcome) { outcomes.push_back(std::move(outcome)); });
  send_sealed(R"({"v":2,"cmd":"revoke_ack","token":"tok-abcdefgh","outcome":"revoked"})", 1);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            R"(Revoke ack for token "tok-abcdefgh" with no pending entry (late, fire-and-forget, or wrong kind) — dropped)"}));
  send_sealed(R"({"v":2,"cmd":"checkout_ack","token":"tok-abcdefgh","outcome":"cap_full"})", 2);
  EXPECT_EQ(outcomes, std::vector<std::string>{"cap_full"});
  capture.sink().clear();
  send_sealed(R"({"v":2,"cmd":"checkout_ack","token":"tok-abcdefgh","outcome":"accepted"})", 3);
  EXPECT_EQ(warnings().size(), 1u);  // the entry is gone after its answer
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(InboundTest, ClearTextKindsAndWhatIsNeverForwarded) {
  // hello_confirm and pair_cancel are taken in the clear even while a session is established (with
  // no pending handshake and no ceremony they change nothing).
  world.dispatch(SessionWorld::cmd_event(R"({"v":2,"cmd":"hello_confirm","mac":"AAAAAAAAAAAAAAAAAAAAAA=="})"));
  world.dispatch(SessionWorld::cmd_event(R"({"v":2,"cmd":"pair_cancel","reason":"cancelled"})"));
  // No ceremony runs: the cancel is not taken, quietly, and no pairing status is published.
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(snapshot_pairing_status(*world.bridge).revision, 0u);
  // A pair_response whose key is not 32 bytes does not read as one: it is treated as an envelope.
  capture.sink().clear();
  world.dispatch(SessionWorld::cmd_event(R"({"v":2,"cmd":"pair_response","pub_key":"AAAA"})"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{std::string(kFailedToOpen)}));
  // And the gate never lets one through.
  Command short_key;
  short_key.v = 2;
  short_key.body = body::PairResponse{"AAAA"};
  EXPECT_EQ(gate_phone_command(*world.bridge, short_key).kind, GateVerdict::Kind::Drop);
  EXPECT_TRUE(forwarded().empty());
}

}  // namespace
}  // namespace palisor::companion

// The session handshake played from the phone's side: the hello_ack's MAC and epoch (saved before
// the answer), the confirmation that installs the keys, the replay in its order, the first-time
// promotion, two hellos in a row, the mismatch latch and the save failure.
#include "companion/session/handshake.hpp"

#include "capture_sink.hpp"
#include "companion/session/live_session.hpp"
#include "core/base64.hpp"
#include "session_world.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

using testing::SessionWorld;
namespace labels = companion_crypto::labels;
using Key = std::array<std::uint8_t, 32>;

constexpr std::string_view kHandshakeTarget = "palisor_lib::ble_bridge";
// It decodes to exactly 16 bytes, the length the fixed-size span in ack_of takes for the phone's
// nonce.
constexpr std::string_view kPhoneNonce = "ZmVkY2JhOTg3NjU0MzIxMA==";  // "fedcba9876543210"

// The phone nonce is the same in every hello, so the transcripts of two handshakes differ only by
// what the desktop's answers bring: its nonce and the epoch.
std::string hello(std::string_view pairing_id = testing::kTestPairingId) {
  return R"({"v":2,"cmd":"hello","pairing_id":")" + std::string(pairing_id) + R"(","nonce":")" +
         std::string(kPhoneNonce) + R"(","protocol_version":2})";
}

// The phone's view of one hello_ack.
struct PhoneAck {
  Json payload;
  HandshakeTranscript transcript{};
};

// Rebuilds the transcript from the ack's own nonce and epoch, as a phone would. The first pair_msg
// wins, so the messages passed in should be those of one hello; with none among them the answer is
// empty.
std::optional<PhoneAck> ack_of(const std::vector<DriverMessage>& messages) {
  for (const std::string& line : SessionWorld::plain_lines(messages)) {
    const Json parsed = Json::parse(line);
    if (parsed.value("type", "") != "pair_msg") continue;
    PhoneAck ack{parsed.at("payload"), {}};
    const auto desktop = base64::decode(ack.payload.at("nonce").get<std::string>());
    const auto phone = base64::decode(kPhoneNonce);
    EXPECT_EQ(desktop->size(), 16u);
    // Order matters: desktop nonce, phone nonce, epoch. Both MACs and the session key are computed
    // over this value, so swapping the nonces would make the later checks fail.
    ack.transcript = handshake_transcript(std::span<const std::uint8_t, 16>(desktop->data(), 16),
                                          std::span<const std::uint8_t, 16>(phone->data(), 16),
                                          ack.payload.at("epoch").get<std::uint64_t>());
    return ack;
  }
  return std::nullopt;
}

// The ack's MAC covers the transcript, then one byte for whether a session is live, then last_seq
// in eight bytes, most significant first. With live true and last_seq 9 the tail is 01 00 00 00 00
// 00 00 00 09; with no session it is nine zero bytes.
std::string expected_ack_mac(const PhoneAck& ack, bool live, std::uint64_t last_seq) {
  std::vector<std::uint8_t> covered(ack.transcript.begin(), ack.transcript.end());
  covered.push_back(live ? 1 : 0);
  for (int shift = 56; shift >= 0; shift -= 8) covered.push_back(static_cast<std::uint8_t>(last_seq >> shift));
  const auto mac = companion_crypto::session_mac_with_label(testing::test_pairing_key(), labels::kHandshakeAck, covered);
  return base64::encode(std::span<const std::uint8_t>(mac));
}

// The confirmation's MAC covers the transcript alone and uses its own label, so the ack's MAC does
// not serve as a confirmation. The epoch is part of the transcript, which ties each confirmation
// to one hello.
std::string confirm_of(const PhoneAck& ack) {
  const auto mac = companion_crypto::session_mac_with_label(testing::test_pairing_key(), labels::kHandshakeConfirm,
                                                            ack.transcript);
  return R"({"v":2,"cmd":"hello_confirm","mac":")" + base64::encode(std::span<const std::uint8_t>(mac)) + R"("})";
}

// Derives the key from the pairing key and the transcript without asking the bridge, so sealed
// lines that open with it show that both sides agree. A new transcript gives a new key.
Key desktop_to_phone_key(const PhoneAck& ack) {
  const auto state = companion_crypto::companion_hkdf_extract(testing::test_pairing_key());
  const auto key = companion_crypto::expand_labelled_key(state, labels::kSessionDesktopToPhone, ack.transcript);
  Key out{};
  std::copy(key.view().begin(), key.view().end(), out.begin());
  return out;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // The stored record starts at epoch 4 and unconfirmed, so the first ack carries 5 and the first
  // confirmation still has a promotion to make.
  HandshakeTest() { world.store->stored = testing::test_pairing_record(4, false); }

  // EXPECT is used because gtest's ASSERT macros need a function returning void; a missing ack
  // therefore fails the test and hands back an empty PhoneAck.
  PhoneAck say_hello() {
    world.dispatch(SessionWorld::cmd_event(hello()));
    auto ack = ack_of(world.posted());
    EXPECT_TRUE(ack);
    return ack.value_or(PhoneAck{});
  }

  testing::ScopedCapture capture;
  SessionWorld world;
};

TEST_F(HandshakeTest, HelloConfirmWithNothingOpenSendsSessionAbsentAndPromotes) {
  const PhoneAck ack = say_hello();
  EXPECT_EQ(ack.payload.at("v"), 2);
  EXPECT_EQ(ack.payload.at("kind"), "hello_ack");
  EXPECT_EQ(ack.payload.at("epoch"), 5);
  EXPECT_FALSE(ack.payload.contains("last_seq_applied"));
  // last_seq_applied is left out of the payload, but the MAC still covers the flag 0 and a zero
  // sequence, so the absence itself is authenticated.
  EXPECT_EQ(ack.payload.at("mac"), expected_ack_mac(ack, false, 0));
  // The epoch was stored before the answer left; the phone is not confirmed yet.
  EXPECT_EQ(world.store->stored->epoch, 5u);
  EXPECT_FALSE(world.store->stored->confirmed);
  EXPECT_FALSE(world.bridge->handshake.session_established());

  world.dispatch(SessionWorld::cmd_event(confirm_of(ack)));
  ASSERT_TRUE(world.bridge->handshake.session_established());
  EXPECT_EQ(world.bridge->handshake.established->epoch, 5u);
  const auto sealed = world.sealed_lines(desktop_to_phone_key(ack));
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].type, "update_state");
  EXPECT_EQ(sealed[0].seq, 1u);
  EXPECT_EQ(sealed[0].payload, R"({"session_absent":true,"state":"ended","v":2})");
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kHandshakeTarget),
            (std::vector<std::string>{"phone reconnected — resent 1 message(s)"}));
  EXPECT_TRUE(world.store->stored->confirmed);
  const auto published = world.event_payloads("companion:pairing");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("phase":{"phase":"paired","deviceName":"Ms Rivera's phone"})"), std::string::npos)
      << published[0];
  EXPECT_EQ(world.event_payloads("companion:connected"), (std::vector<std::string>{R"({"connected":true})"}));

  // A later handshake writes the record for its epoch only, never again for the promotion.
  const int saves = world.store->saves;
  world.dispatch(SessionWorld::cmd_event(confirm_of(say_hello())));
  // The one save is for the epoch's rise from 5 to 6; a second promotion would have made it two.
  EXPECT_EQ(world.store->saves, saves + 1);
  EXPECT_EQ(world.event_payloads("companion:pairing").size(), 1u);
}

TEST_F(HandshakeTest, ReplayOfAnOpenSessionInOrder) {
  world.establish();  // an earlier session, to open and update the live one
  auto manifest = read_manifest_text(R"({"v":2,"kind":"narrative_voice","session_token":"tok-1"})");
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, *manifest));
  ASSERT_TRUE(update_live_state(*world.bridge, *read_state_body_text(R"({"state":"idle"})")));
  // The voice status does not replace the idle state: the replay below expects both.
  ASSERT_TRUE(update_live_state(*world.bridge, *read_state_body_text(R"({"state":"voice_status","status":"ready"})")));
  // Set by hand so that the ack has a number other than zero to report.
  world.bridge->live_session.last_accepted_seq = 9;
  const auto earlier = world.sealed_lines();
  ASSERT_EQ(earlier.size(), 3u);

  const PhoneAck ack = say_hello();
  EXPECT_EQ(ack.payload.at("last_seq_applied"), 9);
  EXPECT_EQ(ack.payload.at("mac"), expected_ack_mac(ack, true, 9));
  world.dispatch(SessionWorld::cmd_event(confirm_of(ack)));
  const auto replay = world.sealed_lines(desktop_to_phone_key(ack));
  ASSERT_EQ(replay.size(), 3u);
  for (std::size_t i = 0; i < replay.size(); ++i) {
    EXPECT_EQ(replay[i].type, earlier[i].type);
    EXPECT_EQ(replay[i].payload, earlier[i].payload);
    EXPECT_EQ(replay[i].seq, i + 1);  // a new session numbers from 1
  }
}

TEST_F(HandshakeTest, TwoHellosOnlyTheSecondConfirms) {
  const PhoneAck first = say_hello();
  const PhoneAck second = say_hello();
  EXPECT_EQ(world.store->stored->epoch, 6u);  // risen by two
  // The first ack's transcript has epoch 5, while the pending handshake is the second hello's with
  // epoch 6, so this confirmation does not match. It must also leave the pending one in place, or
  // the second confirmation below would find nothing to complete.
  world.dispatch(SessionWorld::cmd_event(confirm_of(first)));
  EXPECT_FALSE(world.bridge->handshake.session_established());
  world.dispatch(SessionWorld::cmd_event(confirm_of(second)));
  ASSERT_TRUE(world.bridge->handshake.session_established());
  EXPECT_EQ(world.bridge->handshake.established->epoch, 6u);
  EXPECT_FALSE(world.bridge->handshake.pending);
}

TEST_F(HandshakeTest, HellosForAnotherPairingLatchAtTheThird) {
  const std::string other(64, 'b');
  // The count goes on rising after the latch: hellos 1 and 2 leave it open, 3 sets it and 4 keeps
  // it set.
  for (int i = 1; i <= 4; ++i) {
    world.dispatch(SessionWorld::cmd_event(hello(other)));
    EXPECT_EQ(world.bridge->hello_mismatch.count, i);
    EXPECT_EQ(world.bridge->hello_mismatch.latched, i >= 3);
  }
  EXPECT_TRUE(world.posted().empty());  // never an answer
  EXPECT_EQ(world.store->saves, 0);
  // Published once, at the third.
  const auto published = world.event_payloads("companion:pairing");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("phase":{"phase":"incomplete")"), std::string::npos) << published[0];
  // A hello for the stored pairing, followed by its confirmation, leaves both the count and the
  // latch cleared.
  world.dispatch(SessionWorld::cmd_event(confirm_of(say_hello())));
  EXPECT_EQ(world.bridge->hello_mismatch.count, 0);
  EXPECT_FALSE(world.bridge->hello_mismatch.latched);
}

TEST_F(HandshakeTest, NothingIsAnsweredWhenTheRecordCannotBeReadOrSaved) {
  world.store->fail_save = true;
  world.dispatch(SessionWorld::cmd_event(hello()));
  EXPECT_TRUE(world.posted().empty());
  EXPECT_FALSE(world.bridge->handshake.pending);
  EXPECT_EQ(world.store->stored->epoch, 4u);
  // Each fault is undone before the next is set, so every hello meets a single cause.
  world.store->fail_save = false;
  world.store->fail_load = true;
  world.dispatch(SessionWorld::cmd_event(hello()));
  world.store->fail_load = false;
  world.store->stored.reset();
  world.dispatch(SessionWorld::cmd_event(hello()));  // nothing stored: silent
  world.store->stored = testing::test_pairing_record();
  // Four base64 characters without padding decode to three bytes.
  world.store->stored->k_pair_b64 = "AAAA";  // a key that is not 32 bytes: silent
  world.dispatch(SessionWorld::cmd_event(hello()));
  EXPECT_TRUE(world.posted().empty());
  // Four hellos but two records: only the failing save and the failing load are logged.
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kHandshakeTarget),
            (std::vector<std::string>{"handshake: keyring save failed: keyring locked — dropping handshake (no ack sent)",
                                      "handshake: keyring load failed: keyring unreadable"}));
  EXPECT_EQ(world.bridge->hello_mismatch.count, 0);
}

// The event goes out only when a session is established and the generation passed in equals the
// bridge's current one. The three calls cover no session, a generation that differs, and both
// conditions met.
TEST_F(HandshakeTest, ConnectedIsAnnouncedOnlyForTheCurrentGeneration) {
  const std::uint64_t generation = world.bridge->pairing_generation.load();
  announce_connected_if_current(*world.bridge, generation, *world.app);  // no session yet
  world.establish();
  announce_connected_if_current(*world.bridge, generation + 1, *world.app);  // a reset came between
  EXPECT_TRUE(world.event_payloads("companion:connected").empty());
  announce_connected_if_current(*world.bridge, generation, *world.app);
  EXPECT_EQ(world.event_payloads("companion:connected"), (std::vector<std::string>{R"({"connected":true})"}));
}

}  // namespace
}  // namespace palisor::companion

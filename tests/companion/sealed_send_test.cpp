// Sealed sends to the phone: the command line's form, the envelope under the desktop-to-phone
// key, sequence numbers used even when the post is refused, lines in sequence order under
// concurrent senders, and the session reset that wipes the keys and drops queued sealed lines.
#include "companion/sealed_send.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <thread>

namespace palisor::companion {
namespace {

using Inbox = Channel<DriverMessage>;

// Keys with fixed bytes, so that only the epoch differs between tests. The desktop-to-phone key is
// 1 to 32 and the phone-to-desktop key 0x80 to 0x9f; they share no byte, so a line sealed with the
// wrong direction's key does not open in open_line.
SessionKeys keys_with_epoch(std::uint64_t epoch) {
  SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.d2p_key.writable()[i] = static_cast<std::uint8_t>(i + 1);
    keys.p2d_key.writable()[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  keys.epoch = epoch;
  return keys;
}

// The same bytes as d2p_key in keys_with_epoch; change both together, or open_line can open
// nothing.
std::array<std::uint8_t, 32> d2p_bytes() {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

class SealedSendTest : public ::testing::Test {
 protected:
  // The fixture stands where the supervisor would be: the bridge gets the sending end and the test
  // keeps the receiving end, so posted messages stay queued until a test takes them.
  SealedSendTest() {
    auto [sender, receiver] = Inbox::make();
    bridge.driver.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
  }

  void establish(std::uint64_t epoch) {
    std::lock_guard lock(bridge.handshake_mutex);
    bridge.handshake.establish(keys_with_epoch(epoch));
  }

  // The number the next seal will take, not the last one used. It reads the session unchecked, so
  // call it only while one is established.
  std::uint64_t next_send_seq() {
    std::lock_guard lock(bridge.handshake_mutex);
    return bridge.handshake.established->next_send_seq;
  }

  // The lines posted so far; fails the test on any other message.
  std::vector<driver::Line> posted_lines() {
    // Takes what is queued now and does not wait, so the sends must have returned first. A second
    // call gives only lines posted since.
    std::vector<driver::Line> out;
    while (auto next = inbox->try_recv()) {
      auto* line = std::get_if<driver::Line>(&*next);
      EXPECT_NE(line, nullptr);
      if (line) out.push_back(std::move(*line));
    }
    return out;
  }

  // Opens a posted line's envelope with the desktop-to-phone key.
  static companion_crypto::OpenedFrame open_line(const driver::Line& line, std::string* type = nullptr) {
    const auto parsed = nlohmann::json::parse(line.text);
    if (type) *type = parsed.at("type").get<std::string>();
    const auto bytes = base64::decode(parsed.at("payload_b64").get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    const auto key = d2p_bytes();
    auto opened = companion_crypto::open_session_frame(key, *bytes);
    EXPECT_TRUE(opened.has_value());
    // A frame that does not open has already failed the test; the empty frame lets the caller go
    // on to its own checks.
    return opened.value_or(companion_crypto::OpenedFrame{});
  }

  BleBridgeState bridge;
  std::optional<Inbox::Receiver> inbox;
};

TEST_F(SealedSendTest, SealsUnderTheSessionWithGrowingSequenceNumbers) {
  establish(7);
  ASSERT_TRUE(send_sealed_helper_command(bridge, "update_state", R"({"v":2})").has_value());
  ASSERT_TRUE(send_sealed_helper_command(bridge, "open_session", "").has_value());
  const auto lines = posted_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].sealed);
  EXPECT_TRUE(lines[0].text.starts_with(R"({"type":"update_state","payload_b64":")")) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(R"("})"));
  // Base64 has no spaces, so a space could only come from loosely formatted JSON.
  EXPECT_EQ(lines[0].text.find(' '), std::string::npos);

  std::string type;
  const auto first = open_line(lines[0], &type);
  EXPECT_EQ(type, "update_state");
  EXPECT_EQ(first.plane, 1);
  EXPECT_EQ(first.epoch, 7u);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), R"({"v":2})");
  const auto second = open_line(lines[1], &type);
  EXPECT_EQ(type, "open_session");
  EXPECT_EQ(second.seq, 2u);
  // An empty payload is still sealed and takes a number of its own.
  EXPECT_TRUE(second.payload.empty());
}

TEST_F(SealedSendTest, ThreeBytePayloadGivesA52CharacterEnvelopeText) {
  establish(1);
  ASSERT_TRUE(send_sealed_helper_command(bridge, "revoke_checkout", "abc").has_value());
  const auto lines = posted_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string b64 = nlohmann::json::parse(lines[0].text).at("payload_b64").get<std::string>();
  // The envelope adds 34 bytes to the payload, here 3 + 34 = 37. Base64 turns 36 of them into 48
  // characters and the last one into two characters and "==", 52 in all.
  EXPECT_EQ(b64.size(), 52u);
  EXPECT_TRUE(b64.ends_with("=="));
  EXPECT_EQ(base64::decode(b64)->size(), 37u);
}

TEST_F(SealedSendTest, RefusalsAnswerTheirTextsAndStillUseTheNumber) {
  EXPECT_EQ(send_sealed_helper_command(bridge, "update_state", "{}"),
            std::unexpected(std::string("no established companion session")));
  EXPECT_TRUE(posted_lines().empty());

  establish(3);
  bridge.driver.reset();
  EXPECT_EQ(seal_session_payload(bridge, "update_state", "{}"), std::unexpected(SendError::DriverUnavailable));
  EXPECT_EQ(send_sealed_helper_command(bridge, "update_state", "{}"),
            std::unexpected(std::string("BLE driver not running")));
  // Both refused calls above took a number, 1 and then 2. That the epoch is also 3 is chance.
  EXPECT_EQ(next_send_seq(), 3u);

  // A driver whose receiver is gone is a different case from no driver at all: the sender is still
  // there, but the post fails, and number 3 is used up.
  auto [sender, receiver] = Inbox::make();
  bridge.driver.emplace(std::move(sender));
  { auto closed = std::move(receiver); }
  EXPECT_EQ(send_sealed_helper_command(bridge, "update_state", "{}"),
            std::unexpected(std::string("Failed to send driver command: channel closed")));
  EXPECT_EQ(next_send_seq(), 4u);

  auto [live_sender, live_receiver] = Inbox::make();
  bridge.driver.emplace(std::move(live_sender));
  inbox.emplace(std::move(live_receiver));
  ASSERT_TRUE(send_sealed_helper_command(bridge, "update_state", "{}").has_value());
  const auto lines = posted_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Numbers 1 to 3 went with the refused sends, so the first line that gets through carries 4: a
  // receiver must accept gaps.
  EXPECT_EQ(open_line(lines[0]).seq, 4u);
}

TEST_F(SealedSendTest, ConcurrentSendersPostInSequenceOrder) {
  establish(2);
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) (void)send_sealed_helper_command(bridge, "update_state", "{}");
    });
  }
  // All senders must be done before the queue is drained, since posted_lines stops at the first
  // empty read.
  for (auto& thread : senders) thread.join();
  const auto lines = posted_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // This holds only if taking a number and posting the line are one step. If one thread took 5 and
  // another posted 6 before it, the line at index 4 would carry 6.
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(open_line(lines[i]).seq, i + 1) << "line " << i;
}

TEST_F(SealedSendTest, SessionResetWipesTheKeysAndDropsQueuedSealedLines) {
  establish(5);
  {
    // Set after establish, which clears any pending handshake; the other way round, the reset
    // would have nothing to clear here.
    std::lock_guard lock(bridge.handshake_mutex);
    bridge.handshake.pending.emplace();
  }
  ASSERT_TRUE(send_sealed_helper_command(bridge, "update_state", "{}").has_value());
  const std::uint64_t generation = bridge.pairing_generation.load();
  bridge.phone_capabilities = std::vector<std::string>{"checkout"};

  reset_companion_session(bridge);
  {
    std::lock_guard lock(bridge.handshake_mutex);
    EXPECT_FALSE(bridge.handshake.session_established());
    EXPECT_FALSE(bridge.handshake.pending.has_value());
  }
  EXPECT_EQ(bridge.pairing_generation.load(), generation + 1);
  EXPECT_FALSE(bridge.phone_capabilities.has_value());
  // The sealed line is ahead of the drop request, so the supervisor drops it if it still holds it.
  auto first = inbox->try_recv();
  ASSERT_TRUE(first && std::holds_alternative<driver::Line>(*first));
  auto second = inbox->try_recv();
  ASSERT_TRUE(second && std::holds_alternative<driver::DropSealedLines>(*second));

  EXPECT_EQ(send_sealed_helper_command(bridge, "update_state", "{}"),
            std::unexpected(std::string("no established companion session")));
  // The refused send posted nothing, and the reset left one drop request, not two.
  EXPECT_FALSE(inbox->try_recv().has_value());
}

TEST(HandshakeStateTest, EstablishingReplacesTheSessionAndEndsThePendingHandshake) {
  HandshakeState state;
  state.pending.emplace();
  state.pending->epoch = 4;
  state.establish(keys_with_epoch(4));
  EXPECT_TRUE(state.session_established());
  EXPECT_FALSE(state.pending.has_value());
  EXPECT_EQ(state.established->next_send_seq, 1u);
  // Sending starts at 1, so 0 means that nothing has been received yet.
  EXPECT_EQ(state.established->last_recv_seq, 0u);

  // The handed-in keys are moved out and wiped at the source.
  SessionKeys next = keys_with_epoch(5);
  state.establish(std::move(next));
  EXPECT_EQ(state.established->epoch, 5u);
  // The first key byte is 1, so the session holds the real key and not the wiped one.
  EXPECT_EQ(state.established->d2p_key.view()[0], 1);
  // Reading `next` after the move is intended: a plain copy of the array would leave 1 to 32 here.
  for (std::uint8_t byte : next.d2p_key.view()) ASSERT_EQ(byte, 0);
}

}  // namespace
}  // namespace palisor::companion

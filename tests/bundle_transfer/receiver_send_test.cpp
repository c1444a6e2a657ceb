// The receiver's wire forms and the program's sealed bundle send: the two l2cap_mode lines (the
// audio line's exact 36 bytes, escaped strings in the bundle line) and "send_bundle" lines sealed
// under the session's desktop-to-phone key, refused without a session.
#include "bundle_transfer/receiver.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace palisor::bundle_transfer {
namespace {

// Compares whole strings, so key order and spacing count as well as content. The token with a
// quote and a backslash shows that values are escaped as JSON. The last two checks cover the empty
// result: a log action gives no helper line, and a landing gives no message for the phone.
TEST(ReceiverWireTest, HelperLinesHaveTheirExactForms) {
  EXPECT_EQ(helper_line_of(action::L2capAudio{}), std::optional<std::string>(R"({"type":"l2cap_mode","mode":"audio"})"));
  EXPECT_EQ(kAudioModeLine.size(), 36u);
  EXPECT_EQ(helper_line_of(action::L2capBundle{"a\"b\\c", "clips/1.aac"}),
            std::optional<std::string>(R"({"type":"l2cap_mode","mode":"bundle","token":"a\"b\\c","member_id":"clips/1.aac"})"));
  EXPECT_EQ(phone_message_of(action::Ack{"tok", "d"}),
            std::optional<std::string>(R"({"v":2,"kind":"ack","token":"tok","manifest_sha256":"d"})"));
  EXPECT_FALSE(helper_line_of(action::Log{"x"}));
  EXPECT_FALSE(phone_message_of(action::Landed{"tok"}));
}

TEST(ReceiverWireTest, BundleMessagesAreSealedIntoSendBundleLines) {
  clock::ManualClock clock;
  auto registry = std::make_shared<StateRegistry>();
  auto bridge = std::make_shared<BleBridgeState>();
  registry->manage(bridge);
  auto runtime = std::make_shared<Runtime>(clock);
  AppHandle app(registry, std::make_shared<testing::FakeShell>(), runtime, std::make_shared<const config::AppContext>());

  // Has to come before establish() below, as it checks the refusal while there is no session.
  EXPECT_EQ(send_bundle_command(app, "{}").error(), "no established companion session");

  // The test keeps the receiving end of the driver's channel, so a posted line can be read back
  // directly.
  auto [sender, receiver] = Channel<companion::DriverMessage>::make();
  bridge->driver.emplace(std::move(sender));
  companion::SessionKeys keys;
  // Key bytes 0 to 31. The keys are moved into the handshake, so the same pattern is built again
  // below for opening the frame.
  for (std::size_t i = 0; i < 32; ++i) keys.d2p_key.writable()[i] = static_cast<std::uint8_t>(i);
  {
    // The inner scope releases the lock before send_bundle_command runs.
    std::lock_guard lock(bridge->handshake_mutex);
    bridge->handshake.establish(std::move(keys));
  }
  const std::string payload = R"({"v":2,"kind":"stop","token":"tok-bundle-01"})";
  ASSERT_TRUE(send_bundle_command(app, payload));
  auto posted = receiver.try_recv();
  ASSERT_TRUE(posted);
  const auto line = nlohmann::json::parse(std::get<companion::driver::Line>(*posted).text);
  EXPECT_EQ(line.at("type"), "send_bundle");
  const auto frame = base64::decode(line.at("payload_b64").get<std::string>());
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Opening with the desktop-to-phone key and getting the exact payload back proves which key
  // sealed the frame.
  auto opened = companion_crypto::open_session_frame(key, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), payload);
  runtime->shutdown();
}

}  // namespace
}  // namespace palisor::bundle_transfer

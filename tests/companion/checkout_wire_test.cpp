// The checkout error texts as the driver send reports them, the 16-byte Base64 values, the small
// field writers, and the two simulation commands, which answer with their fixed texts after the
// dispatcher has read their arguments.
#include "companion/checkout/checkout_error.hpp"
#include "companion/checkout/simulation_commands.hpp"
#include "companion/checkout/wire_values.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "keyed_databases.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace palisor::companion {
namespace {

// Takes the driver through three states: none set, a channel with a living receiver, and a channel
// whose receiver is gone. The code texts and message texts are then checked against each other.
TEST(CheckoutErrorTest, TheDriverSendAnswersTheMessageTextOfItsKind) {
  BleBridgeState bridge;
  EXPECT_EQ(checkout_error_code(bridge, driver::Start{}), "BLE driver not running");
  EXPECT_EQ(checkout_code_text(CheckoutError::DriverUnavailable), "checkout:driver-unavailable");

  // The receiver stays in this scope to keep the channel open; the send below succeeds and answers
  // no error.
  auto [sender, receiver] = Channel<DriverMessage>::make();
  bridge.driver.emplace(std::move(sender));
  EXPECT_FALSE(checkout_error_code(bridge, driver::Line{"{}"}));
  { auto gone = std::move(receiver); }
  // The receiver was moved into a block of its own and destroyed there, which closes the channel
  // while the bridge still holds the sender.
  EXPECT_EQ(checkout_error_code(bridge, driver::Start{}), "Failed to send driver command: channel closed");
  EXPECT_EQ(checkout_code_text(checkout_error_of(SendError::SendFailed)), "checkout:send-failed");

  // The same state answers a code to the checkout offer and a sentence to every other caller.
  EXPECT_EQ(checkout_code_text(CheckoutError::SessionMissing), "checkout:session-missing");
  EXPECT_EQ(checkout_message_text(CheckoutError::SessionMissing), "no established companion session");
  EXPECT_EQ(checkout_message_text(checkout_error_of(SendError::SessionMissing)),
            send_error_text(SendError::SessionMissing));
}

TEST(WireValuesTest, DecodesOnlyCanonicalBase64OfSixteenBytes) {
  const auto sixteen = decode_b64_16("AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(sixteen);
  EXPECT_EQ((*sixteen)[15], 15);
  // In order: padding left out; one '=' instead of two, so 17 bytes (6 groups of 3, less 1); a
  // last character whose unused low bits are not zero, which a lenient decoder would read as the
  // same 16 bytes; and no bytes at all.
  for (const char* refused : {"AAECAwQFBgcICQoLDA0ODw", "AAECAwQFBgcICQoLDA0ODxA=", "AAECAwQFBgcICQoLDA0ODx==", ""}) {
    EXPECT_FALSE(decode_b64_16(refused)) << refused;
  }
}

TEST(WireValuesTest, WritersKeepTheMemberAndWriteEmptyListsAsBrackets) {
  CompactWriter out;
  out.begin_object().key("value");
  // Writes the value only, so the caller writes the key first; serialize_subject_field writes its
  // own key, and null when there is no subject.
  serialize_yes_no(YesNo::No, out);
  serialize_subject_field("subject", std::nullopt, out);
  serialize_subject_field("peer_subject", MarkSubject::Peer, out);
  out.key("none");
  write_u32_array({}, out);
  out.key("ids");
  // The second id is the largest 32-bit unsigned value; a signed conversion would print it as -1.
  const std::array<std::uint32_t, 2> ids{7, 4294967295u};
  write_u32_array(ids, out);
  out.end_object();
  EXPECT_EQ(out.text(), R"({"value":"no","subject":null,"peer_subject":"peer","none":[],"ids":[7,4294967295]})");
}

TEST(SimulationCommandsTest, AnswerTheirFixedTextsAfterReadingTheArguments) {
  testing::CommandHarness harness(simulation_commands());
  harness.registry().manage(std::make_shared<BleBridgeState>());
  struct Case {
    std::string command;
    shell::Json args;
    std::string error;
  };
  // The first two calls have readable arguments and get the fixed text; "not json {" is a valid
  // string argument, and its content is not examined. The last two lack a key or have the wrong
  // type, so the argument error comes before the fixed text.
  const std::vector<Case> cases = {
      {"companion_simulate_checkout_ack", {{"token", "abcdefgh12"}, {"outcome", "accepted"}},
       "companion_simulate_checkout_ack is disabled in release builds"},
      {"companion_simulate_cmd", {{"json", "not json {"}}, "companion_simulate_cmd is disabled in release builds"},
      {"companion_simulate_checkout_ack", {{"token", "abcdefgh12"}},
       command::errors::missing_key("companion_simulate_checkout_ack", "outcome")},
      {"companion_simulate_cmd", {{"json", 12}},
       "invalid args `json` for command `companion_simulate_cmd`: invalid type: integer `12`, expected a string"},
  };
  for (const Case& c : cases) {
    const auto answer = harness.call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.error) << c.command;
  }
}

}  // namespace
}  // namespace palisor::companion

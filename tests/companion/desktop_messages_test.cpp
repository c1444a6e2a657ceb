/*
 * Compares built messages with their exact text, so member order and spacing are part of what is
 * tested. Pairing messages go through build_pair_msg_command, which wraps them in a pair_msg line
 * or refuses a bad field; checkout messages are serialized on their own, and helper_command names
 * the command they go with.
 */
#include "companion/protocol/desktop_messages.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::companion::message {
namespace {


const std::string kKey32 = base64::encode(std::string(32, 'k'));   // 44 characters
const std::string kMac16 = base64::encode(std::string(16, 'm'));   // 24 characters, "==" at the end
const std::string kNonce16 = base64::encode(std::string(16, 'n'));

std::string built(PairMessage message) {
  auto line = build_pair_msg_command(std::move(message));
  // A refusal is marked with "! ", which cannot be mistaken for a built line since those open with
  // a brace; one string comparison then covers both outcomes.
  return line ? *line : "! " + line.error();
}

TEST(DesktopMessagesTest, PairMessagesAreEmbeddedInThePairMsgLine) {
  const std::string P = R"({"type":"pair_msg","payload":{"v":2,"kind":)";
  // The message's first member is 0 here, yet the line still says "v":2. 4000000000 lies above the
  // signed 32-bit maximum of 2147483647, so a signed conversion would show.
  EXPECT_EQ(built({0, PairInit{kKey32, 4000000000u}}),
            P + R"("pair_init","pub_key":")" + kKey32 + R"(","protocol_version":4000000000}})");
  EXPECT_EQ(built({2, PairConfirm{kMac16}}), P + R"("pair_confirm","mac":")" + kMac16 + "\"}}");
  EXPECT_EQ(built({2, PairCommitAck{kMac16}}), P + R"("pair_commit_ack","mac":")" + kMac16 + "\"}}");
  EXPECT_EQ(built({2, PairCancel{"timeout"}}), P + R"("pair_cancel","reason":"timeout"}})");
  EXPECT_EQ(built({2, HelloAck{kNonce16, 18446744073709551615u, 41, kMac16}}),
            P + R"("hello_ack","nonce":")" + kNonce16 + R"(","epoch":18446744073709551615,"last_seq_applied":41,"mac":")" +
                kMac16 + "\"}}");
  // An absent sequence number leaves its member out rather than writing null.
  EXPECT_EQ(built({2, HelloAck{kNonce16, 3, std::nullopt, kMac16}}),
            P + R"("hello_ack","nonce":")" + kNonce16 + R"(","epoch":3,"mac":")" + kMac16 + "\"}}");
  EXPECT_EQ(helper_command(PairMessage{2, PairCancel{"timeout"}}), "pair_msg");
}

TEST(DesktopMessagesTest, PairMessagesWithBadFieldsAreRefusedWithTheFirstFault) {
  const std::string key33 = base64::encode(std::string(33, 'k'));
  // Dropping the two padding characters leaves 24 - 2 = 22, which is not a multiple of 4.
  const std::string unpadded = kMac16.substr(0, kMac16.size() - 2);
  // In the fourth case nonce and mac are both bad, and only nonce is reported.
  const std::pair<PairMessage, std::string> cases[] = {
      {{2, PairInit{key33, 2}}, R"(pairing field "pub_key" invalid: expected 32 bytes, got 33)"},
      {{2, PairConfirm{unpadded}}, R"(pairing field "mac" invalid: length 22 is not a multiple of 4)"},
      {{2, PairCommitAck{kKey32}}, R"(pairing field "mac" invalid: expected 16 bytes, got 32)"},
      {{2, HelloAck{"!!!!", 0, std::nullopt, "????"}}, R"(pairing field "nonce" invalid: invalid symbol at offset 0)"},
      {{2, HelloAck{kNonce16, 0, std::nullopt, kKey32}}, R"(pairing field "mac" invalid: expected 16 bytes, got 32)"},
      {{2, PairCancel{"already_paired"}},
       R"(pairing cancel reason "already_paired" must be "cancelled" or "timeout")"},
      {{2, PairCancel{"x\"y"}}, R"(pairing cancel reason "x\"y" must be "cancelled" or "timeout")"},
  };
  for (const auto& [message, error] : cases) EXPECT_EQ(built(message), "! " + error);
}

TEST(DesktopMessagesTest, CheckoutMessagesAndTheirHelperCommands) {
  // An empty packet is accepted, and in the last case é stays as it is while the newline is
  // escaped. The command can differ from the kind: delete_ack goes with checkout_delete_ack.
  const std::pair<CheckoutMessage, std::pair<std::string, std::string_view>> cases[] = {
      {{2, Offer{base64::encode(std::string_view(R"({"token":"t"})"))}},
       {R"({"v":2,"kind":"offer","packet_raw":"eyJ0b2tlbiI6InQifQ=="})", "send_checkout"}},
      {{2, Offer{""}}, {R"({"v":2,"kind":"offer","packet_raw":""})", "send_checkout"}},
      {{2, Revoke{"tok"}}, {R"({"v":2,"kind":"revoke","token":"tok"})", "revoke_checkout"}},
      {{2, DeleteAck{"é\n"}}, {"{\"v\":2,\"kind\":\"delete_ack\",\"token\":\"é\\n\"}", "checkout_delete_ack"}},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(serialize_checkout_message(message), expected.first);
    EXPECT_EQ(helper_command(message), expected.second);
  }
}

}  // namespace
}  // namespace palisor::companion::message

// Checkouts through the built program, the real helper and the simulated phone: an offer the phone
// accepts answers the command, and the front end's record of it is read back from the program's
// database; a revoke the phone answers; then the phone reports a checkout its user deleted and a
// demonstration token: each gets one sealed delete_ack, the deleted checkout is reclaimed
// ("companion:checkout-reclaimed", its row revoked), and the "local-demo-" token leaves the row
// planted under its name untouched.
#include "companion_e2e_world.hpp"
#include "sim_phone_checkouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace palisor {
namespace {

using testing::DesktopCheckout;

const std::string kTaken = "tok-taken-01";
const std::string kRevoked = "tok-revoked-01";
const std::string kDemo = "local-demo-zz";

nlohmann::json manifest(const std::string& token) {
  return {{"v", 2},
          {"kind", "timed"},
          {"session_token", token},
          {"method", "DURATION"},
          {"buttons", {{{"id", 4}, {"label", "Crying"}}}},
          {"allow_flag", true}};
}

std::string packet(const std::string& token) {
  return nlohmann::json{{"token", token}, {"label", "Maths block"}, {"checked_out_at_ms", 17}, {"manifest", manifest(token)}}
      .dump();
}

class CheckoutE2eTest : public testing::CompanionE2eWorld {
 protected:
  nlohmann::json answer_of(const std::string& command, const nlohmann::json& args) {
    const auto reply = call_and_wait(command, args);
    EXPECT_TRUE(reply) << palisor->error_text();
    if (!reply) return nullptr;
    const auto parsed = nlohmann::json::parse(*reply);
    EXPECT_TRUE(parsed.contains("ok")) << command << ": " << *reply;
    return parsed.value("ok", nlohmann::json());
  }
  // The phone's next checkout message from the desktop, opened.
  std::optional<DesktopCheckout> desktop_checkout() {
    const auto frame = phone.next_framed_write("checkout_in");
    if (!frame) return std::nullopt;
    return checkouts->open(*frame);
  }
  // A waiting command: the phone opens what it sent and answers `outcome`; answers the reply.
  nlohmann::json phone_answers(const std::string& command, const nlohmann::json& args, const std::string& kind,
                               const std::string& token, const std::string& outcome,
                               std::vector<std::string>* seen = nullptr) {
    const int id = call(command, args);
    const auto message = desktop_checkout();
    EXPECT_TRUE(message && message->kind == kind && message->token == token) << command;
    if (!message) return nullptr;
    phone.notify("cmd_out", checkouts->answer(*message, outcome));
    const auto reply = read_until(reply_to(id), seen);
    EXPECT_TRUE(reply) << palisor->error_text();
    return reply ? *reply : nlohmann::json();
  }
  std::string status(const std::string& token, bool is_demo) {
    const auto row = answer_of("get_checked_out_observation", {{"token", token}, {"isDemo", is_demo}});
    return row.is_object() ? row.value("status", "") : row.dump();
  }
  void record(const std::string& token, bool is_demo) {
    EXPECT_TRUE(answer_of("create_checked_out_observation", {{"token", token},
                                                             {"studentId", "s1"},
                                                             {"label", "Maths block"},
                                                             {"manifest", manifest(token)},
                                                             {"isDemo", is_demo}})
                    .is_null());
  }

  std::optional<testing::PhoneCheckouts> checkouts;
};

TEST_F(CheckoutE2eTest, OffersRevokesAndTheReclaimOfADeletedCheckoutReachTheDatabaseAsTheyShould) {
  pair();
  connect_session();
  ASSERT_EQ(next_sealed_write("state_in"), R"({"session_absent":true,"state":"ended","v":2})");
  checkouts.emplace(*session);
  for (const bool is_demo : {false, true}) {
    ASSERT_TRUE(answer_of("create_student", {{"id", "s1"}, {"name", "Ana"}, {"isDemo", is_demo}}).is_null());
  }

  // The offer goes out as the front end wrote it; the phone's acceptance answers the command.
  const std::string raw = packet(kTaken);
  const int offer = call("companion_send_checkout", {{"packetRaw", raw}});
  const auto sent = desktop_checkout();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, "offer");
  EXPECT_EQ(sent->packet, raw);
  phone.notify("cmd_out", checkouts->answer(*sent, "accepted"));
  const auto accepted = read_until(reply_to(offer));
  ASSERT_TRUE(accepted) << palisor->error_text();
  EXPECT_EQ(*accepted, (nlohmann::json{{"reply", offer}, {"ok", "accepted"}}));
  record(kTaken, false);
  EXPECT_EQ(status(kTaken, false), "checked-out");

  EXPECT_EQ(phone_answers("companion_send_checkout", {{"packetRaw", packet(kRevoked)}}, "offer", kRevoked, "accepted")
                .value("ok", ""),
            "accepted");
  record(kRevoked, false);
  EXPECT_EQ(phone_answers("companion_revoke_checkout", {{"token", kRevoked}}, "revoke", kRevoked, "revoked")
                .value("ok", ""),
            "revoked");
  EXPECT_TRUE(answer_of("update_checked_out_status", {{"token", kRevoked}, {"status", "revoked"}}).is_null());
  EXPECT_EQ(checkouts->held(), std::vector<std::string>{kTaken});

  // A row planted under the demonstration token: a lookup of it would reclaim it.
  record(kDemo, true);
  EXPECT_TRUE(answer_of("update_checked_out_status", {{"token", kDemo}, {"status", "lost"}, {"isDemo", true}}).is_null());

  // The user deletes the checkout on the phone; the phone reports it with a demonstration tombstone.
  checkouts->delete_checkout(kTaken);
  checkouts->delete_checkout(kDemo);
  phone.notify("cmd_out", checkouts->reconcile({"frequency_peer"}));
  std::vector<std::string> seen;
  ASSERT_TRUE(read_until(event_is("companion:checkout-reclaimed", R"({"token":"tok-taken-01","label":"Maths block"})"),
                         &seen))
      << palisor->error_text();
  const auto first_ack = desktop_checkout();
  const auto second_ack = desktop_checkout();
  ASSERT_TRUE(first_ack && second_ack);
  EXPECT_EQ(first_ack->text, R"({"v":2,"kind":"delete_ack","token":"tok-taken-01"})");
  EXPECT_EQ(second_ack->text, R"({"v":2,"kind":"delete_ack","token":"local-demo-zz"})");
  EXPECT_TRUE(checkouts->tombstones().empty());

  // A later checkout message comes next on the phone: no further delete_ack was sent.
  EXPECT_EQ(phone_answers("companion_revoke_checkout", {{"token", "tok-marker-01"}}, "revoke", "tok-marker-01", "not_found",
                          &seen)
                .value("ok", ""),
            "not_found");
  const auto input = helper_inputs().back();
  EXPECT_EQ(std::count_if(input.begin(), input.end(),
                          [](const std::string& line) { return line.find(R"("type":"checkout_delete_ack")") != std::string::npos; }),
            2);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& line) { return line.find("companion:checkout-reclaimed") != std::string::npos; }),
            1);
  EXPECT_EQ(status(kTaken, false), "revoked");
  EXPECT_EQ(status(kRevoked, false), "revoked");
  EXPECT_EQ(status(kDemo, true), "lost");

  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
}

}  // namespace
}  // namespace palisor

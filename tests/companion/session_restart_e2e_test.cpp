// A live session through the built program, the real helper and the simulated phone, across a
// kill -9 of the helper: the desktop starts a new helper, the phone links again and says hello,
// the hello_ack tells it the last command applied, the session is replayed in order (manifest,
// state, queued state) under the new keys, and the phone's retry of a command the desktop already
// applied is dropped: every command reaches the page once.
#include "companion_e2e_world.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRestartManifest =
    R"({"v":2,"kind":"timed","session_token":"sess-77","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true})";

// A flag the page shows once per `seq`.
std::string flag(std::uint64_t seq) {
  return R"({"v":2,"seq":)" + std::to_string(seq) + R"(,"ts_ms":)" + std::to_string(100 + seq) +
         R"(,"session_token":"sess-77","cmd":"flag"})";
}

bool is_cmd(const nlohmann::json& line, std::uint64_t seq) {
  return line.is_object() && line.value("event", "") == "companion:cmd" && line.contains("payload") &&
         line.at("payload").value("seq", std::uint64_t{0}) == seq;
}

class SessionRestartE2eTest : public testing::CompanionE2eWorld {
 protected:
  void ok(const std::string& command, const nlohmann::json& args) {
    const auto reply = call_and_wait(command, args);
    ASSERT_TRUE(reply) << palisor->error_text();
    EXPECT_TRUE(nlohmann::json::parse(*reply).contains("ok")) << command << ": " << *reply;
  }
  void phone_sends(const std::string& message) { phone.notify("cmd_out", session->seal(message)); }
  // The sealed helper lines of the desktop in one helper's input, by type.
  static std::vector<nlohmann::json> lines_of(const std::vector<std::string>& input) {
    std::vector<nlohmann::json> out;
    for (const std::string& text : input) {
      nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
      if (line.is_object()) out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(SessionRestartE2eTest, AKilledHelperIsReplacedAndTheSessionResumesWithoutApplyingACommandTwice) {
  pair();
  connect_session();
  ASSERT_EQ(next_sealed_write("state_in"), R"({"session_absent":true,"state":"ended","v":2})");

  ok("companion_open_session", {{"manifest", nlohmann::json::parse(kRestartManifest)}});
  const auto manifest = next_sealed_write("manifest_in");
  ASSERT_TRUE(manifest);
  ok("companion_update_state", {{"body", {{"state", "countdown"}, {"remaining_s", 3}}}});
  ok("companion_update_state", {{"body", {{"state", "voice_status"}, {"status", "ready"}}}});
  const auto countdown = next_sealed_write("state_in");
  const auto voice = next_sealed_write("state_in");
  ASSERT_TRUE(countdown && voice);

  std::vector<std::string> seen;
  phone_sends(flag(1));
  ASSERT_TRUE(read_until([](const nlohmann::json& line) { return is_cmd(line, 1); }, &seen)) << palisor->error_text();

  // kill -9: the helper's output closes, the session keys go; the supervisor starts a new helper.
  const auto first = helper_pids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until_ended(first[0], 10s));
  connect_session(true);
  ASSERT_EQ(helper_pids().size(), 2u);

  // The new helper's input: the hello_ack with the last command applied, then the replay in order.
  const auto inputs = wait_for_helper_inputs([](const auto& all) {
    return all.size() == 2 && !all[1].empty() && all[1].back().find("update_state_queued") != std::string::npos;
  });
  ASSERT_EQ(inputs.size(), 2u);
  std::vector<std::string> after_ack;
  std::optional<nlohmann::json> hello_ack;
  for (const nlohmann::json& line : lines_of(inputs[1])) {
    if (line.value("type", "") == "pair_msg" && line.at("payload").value("kind", "") == "hello_ack") {
      hello_ack = line.at("payload");
      after_ack.clear();
    } else if (hello_ack && line.contains("payload_b64")) {
      after_ack.push_back(line.value("type", ""));
    }
  }
  ASSERT_TRUE(hello_ack);
  EXPECT_EQ(hello_ack->value("last_seq_applied", std::uint64_t{0}), 1u);
  EXPECT_EQ(hello_ack->value("epoch", std::uint64_t{0}), 2u);
  EXPECT_EQ(after_ack, (std::vector<std::string>{"open_session", "update_state", "update_state_queued"}));
  // The phone opens the same session under its new keys.
  EXPECT_EQ(next_sealed_write("manifest_in"), manifest);
  EXPECT_EQ(next_sealed_write("state_in"), countdown);
  EXPECT_EQ(next_sealed_write("state_in"), voice);

  // The phone retries the command it is not sure of, then goes on: the retry is dropped.
  phone_sends(flag(1));
  phone_sends(flag(2));
  ASSERT_TRUE(read_until([](const nlohmann::json& line) { return is_cmd(line, 2); }, &seen)) << palisor->error_text();
  std::size_t first_command = 0;
  for (const std::string& text : seen) first_command += is_cmd(nlohmann::json::parse(text, nullptr, false), 1) ? 1 : 0;
  EXPECT_EQ(first_command, 1u);

  ok("companion_close_session", nlohmann::json::object());
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
}

}  // namespace
}  // namespace palisor

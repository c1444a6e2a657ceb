// A whole pairing through the built program: `palisor --headless`, the real helper (behind a
// recorder of its standard input) and the simulated phone playing the companion app's side over
// the helper's radio socket. ctest runs it inside run_with_secret_service.sh, where the pairing
// record lands in a private Secret Service; elsewhere it is skipped.
#include "companion_e2e_world.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace palisor {
namespace {

class CompanionPairingE2eTest : public testing::CompanionE2eWorld {};

// `sim_phone companion` as docs/ble-simulation.md has a person run it beside the program: it
// waits for the helper, advertises once the helper scans, answers the ceremony and prints the code
// it shows, which is the desktop's code; after the user's confirmation it prints "paired".
TEST_F(CompanionPairingE2eTest, TheSimPhoneProgramPairsByHandAsTheSimulationPageSays) {
  const std::filesystem::path program = std::filesystem::path(std::getenv("PALISOR_TEST_BIN_DIR")) / "sim_phone";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  testing::ProgramProcess by_hand({}, {}, temp / "sim-phone-stderr.txt",
                                  {"/bin/sh", "-c", "exec \"$1\" companion", "sh", program.string()});
  // Each of the phone's lines comes within the bound of the program's own lines, or is missing.
  const auto phone_line = [&](const std::string& what) {
    auto line = by_hand.next_line(kLineBound);
    if (!line) ADD_FAILURE() << "the simulated phone never printed " << what << "; its standard error: " << by_hand.error_text();
    return line.value_or("no line");
  };
  const std::string radio = phone_line("its radio");
  ASSERT_TRUE(radio.starts_with("PALISOR_BLE_SIM=")) << radio;
  palisor->finish();
  ASSERT_NO_FATAL_FAILURE(start_program("by-hand-stderr.txt", radio));

  call("companion_start_pairing");
  const auto code_or_failed = [](const nlohmann::json& line) {
    return pairing_phase_is("code")(line) || pairing_phase_is("failed")(line);
  };
  const auto shown = read_until(code_or_failed);
  ASSERT_TRUE(shown) << palisor->error_text();
  ASSERT_EQ((*shown)["payload"]["phase"]["phase"], "code") << shown->dump();
  EXPECT_EQ(phone_line("its code"), "code " + (*shown)["payload"]["phase"]["code"].get<std::string>());

  call("companion_confirm_pairing");
  ASSERT_TRUE(read_until(pairing_phase_is("committed"))) << palisor->error_text();
  EXPECT_EQ(phone_line("the confirmation"), "confirmed");
  EXPECT_EQ(phone_line("the end of pairing"), "paired");
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  by_hand.finish();
  EXPECT_EQ(by_hand.exit_code(), 0);
}

TEST_F(CompanionPairingE2eTest, TheUserConfirmsTheSameCodeAndTheRecordIsStored) {
  std::vector<std::string> seen;
  ASSERT_NO_FATAL_FAILURE(pair(&seen));
  const nlohmann::json committed = nlohmann::json::parse(seen.back());
  EXPECT_EQ(committed["payload"]["phase"]["deviceName"], "Palisor");
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"event":"companion:connected","payload":{"connected":false}})"),
            seen.end());

  // On the input of the helper that carried the acknowledgement: the acknowledgement, the pin and
  // the end of pairing, in this order. The recorder may still be writing the last two when the
  // phone has its acknowledgement; a helper started again on the way (its watchdogs) has its own
  // input.
  const auto ack_at = [](const std::vector<std::string>& lines) {
    std::size_t at = 0;
    while (at < lines.size() && lines[at].find(R"("kind":"pair_commit_ack")") == std::string::npos) ++at;
    return at;
  };
  const auto with_ack = [&](const std::vector<std::vector<std::string>>& now) {
    return std::find_if(now.begin(), now.end(), [&](const auto& lines) { return ack_at(lines) < lines.size(); });
  };
  const auto inputs = wait_for_helper_inputs(
      [&](const auto& now) {
        const auto helper = with_ack(now);
        return helper != now.end() && ack_at(*helper) + 2 < helper->size();
      },
      "two lines after the acknowledgement");
  const auto helper = with_ack(inputs);
  ASSERT_NE(helper, inputs.end());
  const std::vector<std::string>& lines = *helper;
  const std::size_t at = ack_at(lines);
  ASSERT_LT(at + 2, lines.size());
  EXPECT_EQ(lines[at + 1], R"({"device_id":"phone-1","name":"Palisor","type":"set_pin"})");
  EXPECT_EQ(lines[at + 2], R"({"type":"cancel_pairing"})");

  credentials::SecretServiceStore store;
  auto text = store.get("Palisor Companion", "pairing-v2");
  ASSERT_TRUE(text && *text) << (text ? "no record" : text.error());
  const nlohmann::json record = nlohmann::json::parse(**text);
  EXPECT_EQ(record["device_id"], "phone-1");
  EXPECT_EQ(record["epoch"], 0);
  EXPECT_EQ(record["confirmed"], false);
  EXPECT_EQ(record["pairing_id"], pairing.derived().pairing_id);

  EXPECT_EQ(call_and_wait("companion_list_paired"),
            R"({"reply":3,"ok":[{"id":"phone-1","name":"Palisor","confirmed":false}]})");
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
}

}  // namespace
}  // namespace palisor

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
  const std::optional<std::string> radio = by_hand.next_line();
  ASSERT_TRUE(radio && radio->starts_with("PALISOR_BLE_SIM=")) << radio.value_or("no line");
  palisor->finish();
  ASSERT_NO_FATAL_FAILURE(start_program("by-hand-stderr.txt", *radio));

  call("companion_start_pairing");
  const auto code_or_failed = [](const nlohmann::json& line) {
    return pairing_phase_is("code")(line) || pairing_phase_is("failed")(line);
  };
  const auto shown = read_until(code_or_failed);
  ASSERT_TRUE(shown) << palisor->error_text();
  ASSERT_EQ((*shown)["payload"]["phase"]["phase"], "code") << shown->dump();
  EXPECT_EQ(by_hand.next_line(), "code " + (*shown)["payload"]["phase"]["code"].get<std::string>());

  call("companion_confirm_pairing");
  ASSERT_TRUE(read_until(pairing_phase_is("committed"))) << palisor->error_text();
  EXPECT_EQ(by_hand.next_line(), "confirmed");
  EXPECT_EQ(by_hand.next_line(), "paired");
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

  // On the helper's input: the acknowledgement, the pin and the end of pairing, in this order. The
  // recorder may still be writing the last two when the phone has its acknowledgement.
  const auto ack_at = [](const std::vector<std::string>& lines) {
    std::size_t at = 0;
    while (at < lines.size() && lines[at].find(R"("kind":"pair_commit_ack")") == std::string::npos) ++at;
    return at;
  };
  const auto inputs = wait_for_helper_inputs([&](const auto& now) {
    return now.size() == 1 && ack_at(now[0]) + 2 < now[0].size();
  });
  ASSERT_EQ(inputs.size(), 1u);
  const std::vector<std::string>& lines = inputs[0];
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

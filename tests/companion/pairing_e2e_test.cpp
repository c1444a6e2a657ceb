// A whole pairing through the built program: `palisor --headless`, the real helper (behind a
// recorder of its standard input) and the simulated phone playing the companion app's side over
// the helper's radio socket. ctest runs it inside run_with_secret_service.sh, where the pairing
// record lands in a private Secret Service; elsewhere it is skipped.
#include "platform/credentials/secret_service_store.hpp"
#include "program_process.hpp"
#include "sim_phone.hpp"
#include "sim_phone_pairing.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::PhonePairing;
using testing::ProgramProcess;

std::string call_line(int id, const std::string& command) {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":{}})";
}

std::vector<std::string> file_lines(const stdfs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the program's lines until one satisfies `done`; answers it (nothing at the end of output).
std::optional<nlohmann::json> read_until(ProgramProcess& program, const std::function<bool(const nlohmann::json&)>& done,
                                         std::vector<std::string>* seen = nullptr) {
  for (auto line = program.next_line(); line; line = program.next_line()) {
    if (seen) seen->push_back(*line);
    nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
    if (done(parsed)) return parsed;
  }
  return std::nullopt;
}

std::function<bool(const nlohmann::json&)> pairing_phase_is(const std::string& phase) {
  return [phase](const nlohmann::json& line) {
    return line.value("event", "") == "companion:pairing" && line["payload"]["phase"].is_object() &&
           line["payload"]["phase"]["phase"] == phase;
  };
}

std::function<bool(const nlohmann::json&)> reply_to(int id) {
  return [id](const nlohmann::json& line) { return line.contains("reply") && line["reply"] == id; };
}

TEST(CompanionPairingE2eTest, TheUserConfirmsTheSameCodeAndTheRecordIsStored) {
  const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
  if (with_service == nullptr || std::string(with_service) != "1" || ProgramProcess::program_path().empty()) {
    GTEST_SKIP() << "needs the built program and a private Secret Service (ctest: companion.pairing_e2e)";
  }
  testing::TempDir temp;
  for (const char* folder : {"data", "state", "tmp", "bin"}) stdfs::create_directories(temp / folder);
  const stdfs::path program = ProgramProcess::program_path();
  stdfs::copy_file(program, temp / "bin" / "palisor");
  stdfs::copy_file(testing::test_file_path("fixtures/stand_in_ble_helper") / "recording_helper.sh",
                   temp / "bin" / "palisor-ble-helper");
  const stdfs::path helper_input = temp / "helper-input.txt";

  testing::SimPhone phone;
  const std::string sim = phone.env();
  ProgramProcess palisor({"--headless"},
                         {{"XDG_DATA_HOME", (temp / "data").string()},
                          {"XDG_STATE_HOME", (temp / "state").string()},
                          {"TMPDIR", (temp / "tmp").string()},
                          {sim.substr(0, sim.find('=')), sim.substr(sim.find('=') + 1)},
                          {"PALISOR_STAND_IN_LOG", helper_input.string()},
                          {"PALISOR_REAL_BLE_HELPER", (program.parent_path() / "palisor-ble-helper").string()}},
                         temp / "stderr.txt", {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", (temp / "bin" / "palisor").string()});
  ASSERT_TRUE(palisor.line_starting(R"({"window_created":"main")")) << palisor.error_text();

  palisor.send(call_line(1, "companion_start_pairing"));
  ASSERT_TRUE(read_until(palisor, pairing_phase_is("scanning")));
  ASSERT_TRUE(phone.accept()) << palisor.error_text();
  ASSERT_EQ(phone.next_event(), "scan on");
  phone.advertise();

  PhonePairing pairing;
  const auto init = testing::next_desktop_message(phone);
  ASSERT_TRUE(init);
  ASSERT_EQ((*init)["kind"], "pair_init");
  const auto desktop_key = PhonePairing::field_bytes(*init, "pub_key");
  ASSERT_EQ(desktop_key.size(), 32u);
  testing::send_phone_message(phone, pairing.respond(std::span<const std::uint8_t, 32>(desktop_key.data(), 32)));

  // The code on the desktop is the code on the phone.
  const auto shown = read_until(palisor, pairing_phase_is("code"));
  ASSERT_TRUE(shown) << palisor.error_text();
  EXPECT_EQ((*shown)["payload"]["phase"]["code"], pairing.code());

  palisor.send(call_line(2, "companion_confirm_pairing"));
  ASSERT_TRUE(read_until(palisor, pairing_phase_is("waiting")));
  const auto confirm = testing::next_desktop_message(phone);
  ASSERT_TRUE(confirm);
  ASSERT_EQ((*confirm)["kind"], "pair_confirm");
  EXPECT_TRUE(pairing.confirm_matches(PhonePairing::field_bytes(*confirm, "mac")));
  testing::send_phone_message(phone, pairing.commit());

  std::vector<std::string> seen;
  const auto committed = read_until(palisor, pairing_phase_is("committed"), &seen);
  ASSERT_TRUE(committed) << palisor.error_text();
  EXPECT_EQ((*committed)["payload"]["phase"]["deviceName"], "Palisor");
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"event":"companion:connected","payload":{"connected":false}})"),
            seen.end());
  const auto ack = testing::next_desktop_message(phone);
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["kind"], "pair_commit_ack");
  EXPECT_TRUE(pairing.ack_matches(PhonePairing::field_bytes(*ack, "mac")));

  // On the helper's input: the acknowledgement, the pin and the end of pairing, in this order. The
  // recorder may still be writing the last two when the phone has its acknowledgement.
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    lines = file_lines(helper_input);
    at = 0;
    while (at < lines.size() && lines[at].find(R"("kind":"pair_commit_ack")") == std::string::npos) ++at;
    if (at + 2 < lines.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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

  palisor.send(call_line(3, "companion_list_paired"));
  std::vector<std::string> replies;
  ASSERT_TRUE(read_until(palisor, reply_to(3), &replies));
  EXPECT_EQ(replies.back(), R"({"reply":3,"ok":[{"id":"phone-1","name":"Palisor","confirmed":false}]})");
  palisor.finish();
  EXPECT_EQ(palisor.exit_code(), 0) << palisor.error_text();
}

}  // namespace
}  // namespace palisor

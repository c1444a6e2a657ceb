// A whole pairing through the built program: `palisor --headless`, the real helper (behind a
// recorder of its standard input) and the simulated phone playing the companion app's side over
// the helper's radio socket. ctest runs it inside run_with_secret_service.sh, where the pairing
// record lands in a private Secret Service; elsewhere it is skipped.
#include "companion_e2e_world.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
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

// The pairing record's list and forget asked 64 times at once, as a page polling it would: every
// call is answered at the keyring's pace (the reader takes at most 64 unanswered calls, so the
// forgets wait for the lists' answers to be read), and the program still ends at once.
TEST_F(CompanionPairingE2eTest, SixtyFourListsAndForgetsAtOnceAreAllAnsweredAndTheProgramEnds) {
  ASSERT_NO_FATAL_FAILURE(pair());
  // A program that stops answering is killed after this, so that the reads below end and say so.
  std::mutex mutex;
  std::condition_variable all_read;
  bool done = false;
  const pid_t pid = palisor->pid();
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!all_read.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) ::kill(pid, SIGKILL);
  });
  const auto answer_all = [&](const std::string& command, const nlohmann::json& args) {
    const auto started = std::chrono::steady_clock::now();
    std::set<int> open;
    for (int i = 0; i < 64; ++i) open.insert(call(command, args));
    std::set<std::string> answers;
    const std::size_t asked = open.size();
    while (!open.empty()) {
      const auto line = read_until([](const nlohmann::json& line) { return line.is_object() && line.contains("reply"); });
      if (!line) break;
      const int id = (*line)["reply"];
      if (open.erase(id) == 0) continue;
      answers.insert(line->contains("ok") ? (*line)["ok"].dump() : line->dump());
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << asked << " " << command << " calls at once answered in " << took << " s\n";
    EXPECT_TRUE(open.empty()) << open.size() << " of " << asked << " " << command << " calls were never answered";
    return answers;
  };
  EXPECT_EQ(answer_all("companion_list_paired", nlohmann::json::object()),
            std::set<std::string>{nlohmann::json::parse(R"([{"id":"phone-1","name":"Palisor","confirmed":false}])").dump()});
  EXPECT_EQ(answer_all("companion_forget", {{"deviceId", "phone-1"}}), std::set<std::string>{"null"});
  EXPECT_EQ(ok_of(call_and_wait("companion_list_paired")), "[]");
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  all_read.notify_all();
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  credentials::SecretServiceStore store;
  auto text = store.get("Palisor Companion", "pairing-v2");
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(*text);
}

}  // namespace
}  // namespace palisor

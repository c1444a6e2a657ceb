// The built program with a database open (a private Secret Service: ctest runs this inside
// run_with_secret_service.sh; elsewhere it is skipped) and the stand-in voice program beside it,
// greeting and then answering nothing: 32 dictations wait on it, a backup and a snapshot sent
// after them are answered before any of them, and every dictation gets its own time-out's answer.
#include "core/base64.hpp"
#include "program_process.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

constexpr int kDictations = 32;

// Every text a dictation may end with when the voice program answers nothing: the first one
// holds the fence through its preload's wait, the rest wait their turn; one let in at its
// deadline's edge meets the start's or the reply's limit instead.
const std::set<std::string> kTimeoutTexts = {
    "Voice model preload timed out — sidecar may be hung",
    "Voice sidecar invocation timed out waiting for the response fence",
    "Voice sidecar invocation timed out while starting the sidecar",
    "Voice transcription timed out (30s) waiting for the response fence",
    "Voice transcription timed out (30s) — sidecar may be hung",
};

std::string call_line(int id, const std::string& command, const nlohmann::json& args) {
  return nlohmann::json{{"call", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump();
}

// Half a second of a loud square wave as a 16 kHz mono 16-bit WAV: speech to the dictation check.
std::string loud_wav() {
  constexpr std::uint32_t kFrames = 8000;
  std::string wav = "RIFF";
  auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(36 + kFrames * 2, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(kFrames * 2, 4);
  for (std::uint32_t i = 0; i < kFrames; ++i) put((i / 20) % 2 == 0 ? 8000u : static_cast<std::uint16_t>(-8000), 2);
  return wav;
}

class VoiceHangE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ProgramProcess::missing_for_e2e("app.voice_hang_e2e")) GTEST_SKIP() << *missing;
    if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the voice program's floor";
    program_ = ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-audio");
    stdfs::create_directories(models());
    std::ofstream(temp / "scenario.txt") << "hello\nserve\n";  // greets, then answers no request
  }

  stdfs::path data_dir() const { return temp / "data" / "com.palisor.app"; }
  stdfs::path models() const { return data_dir() / "palisor-data" / "audio-models"; }

  std::unique_ptr<ProgramProcess> start() {
    auto env = ProgramProcess::folders_below(temp.path());
    env["PALISOR_VOICE_SCENARIO_FILE"] = (temp / "scenario.txt").string();
    env["PALISOR_VOICE_STDIN_LOG"] = (temp / "stdin.log").string();
    return std::make_unique<ProgramProcess>(std::vector<std::string>{"--headless"}, env, temp / "palisor.err",
                                            ProgramProcess::in_place_of(program_));
  }

  // Whether the stand-in has read a line of this request type.
  bool stand_in_read(const std::string& type) const {
    std::ifstream in(temp / "stdin.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"type\":\"" + type + "\"") != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir temp;
  stdfs::path program_;
};

TEST_F(VoiceHangE2eTest, BackupsAndSnapshotsAreAnsweredWhileDictationsWaitOnAProgramThatNeverAnswers) {
  auto started = start();
  ProgramProcess& palisor = *started;
  ASSERT_TRUE(palisor.line_starting(R"({"window_created":"main")")) << palisor.error_text();

  const nlohmann::json dictation = {{"data", base64::encode(loud_wav())}, {"modelDir", models().string()},
                                    {"durationMs", 0}, {"startDelayMs", 0}, {"micOpenMs", 0}};
  for (int id = 1; id <= kDictations; ++id) palisor.send(call_line(id, "transcribe_dictation", dictation));

  std::map<int, nlohmann::json> replies;
  auto note = [&](const std::string& line) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("reply")) replies[json["reply"].get<int>()] = json;
  };
  auto read_one = [&]() -> bool {
    auto line = palisor.next_line();
    if (line) note(*line);
    return line.has_value();
  };
  // The first dictation's preload has reached the stand-in: the fence is held. Each poll reads a
  // line of the program's output or gives up after a short bound, so this waits for a condition.
  while (!stand_in_read("preload")) {
    if (auto line = palisor.next_line(std::chrono::milliseconds(50))) {
      note(*line);
    } else {
      ASSERT_TRUE(palisor.timed_out()) << "the program ended: " << palisor.error_text();
    }
  }

  constexpr int kBackup = 100;
  constexpr int kSnapshot = 101;
  const auto sent = std::chrono::steady_clock::now();
  palisor.send(call_line(kBackup, "backup_database",
                         {{"path", (temp / "backup.palisor").string()}, {"passphrase", "correct horse battery"}}));
  palisor.send(call_line(kSnapshot, "create_snapshot_now", nlohmann::json::object()));
  while (!(replies.contains(kBackup) && replies.contains(kSnapshot))) ASSERT_TRUE(read_one()) << palisor.error_text();
  // A figure for the record, not a condition: how long the two took behind the dictations.
  std::cout << "[ figure ] the backup and the snapshot were answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms after they were sent\n";
  EXPECT_TRUE(replies[kBackup].contains("ok")) << replies[kBackup].dump();
  EXPECT_TRUE(replies[kSnapshot].contains("ok")) << replies[kSnapshot].dump();
  EXPECT_EQ(replies.size(), 2u) << "a dictation was answered before the backup and the snapshot";

  while (replies.size() < kDictations + 2) ASSERT_TRUE(read_one()) << palisor.error_text();
  for (int id = 1; id <= kDictations; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(replies[id].contains("err")) << replies[id].dump();
    EXPECT_TRUE(kTimeoutTexts.contains(replies[id]["err"].get<std::string>())) << replies[id].dump();
  }
  palisor.finish();
  EXPECT_EQ(palisor.exit_code(), 0);
}

}  // namespace
}  // namespace palisor

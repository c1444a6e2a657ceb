// The built program with a database open (a private Secret Service: ctest runs this inside
// run_with_secret_service.sh; elsewhere it is skipped) and the stand-in voice program beside it.
// Greeting and then answering nothing: 32 dictations wait on it, a backup and a snapshot sent
// after them are answered before any of them, and every dictation gets its own time-out's answer.
// Answering twice, answering what nobody asked: every dictation gets its own transcript or an
// error, never another's (an answer past a dictation's 30 s is shown on the test clock in
// tests/voice). A second copy that holds no instance lock ends without removing the running copy's
// recording while its voice program is about to read it.
#include "core/base64.hpp"
#include "program_process.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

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
// (A preload's own time-outs reach a dictation in the transcription's words.)
const std::set<std::string> kTimeoutTexts = {
    "Voice transcription timed out (30s) waiting for the response fence",
    "Voice transcription timed out (30s) — sidecar may be hung",
};

std::string call_line(int id, const std::string& command, const nlohmann::json& args) {
  return nlohmann::json{{"call", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump();
}

// Half a second (or `kFrames` samples) of a loud square wave as a 16 kHz mono 16-bit WAV: speech
// to the dictation check.
std::string loud_wav(std::uint32_t kFrames = 8000) {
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

// Six dictations of different lengths to a stand-in that answers out of turn, each case in a
// program of its own; the stand-in's transcript names the frames of the file it was given, so a
// dictation answered with another's text is seen. An ordinary program answers every one.
TEST_F(VoiceHangE2eTest, EveryDictationGetsItsOwnTranscriptOrAnErrorNeverAnothers) {
  struct Case {
    const char* name;
    const char* scenario;
    bool all_answered;  // every dictation gets its transcript
  };
  const Case cases[] = {
      {"one answer each", "hello\non preload ready 5\non transcribe_short short\nserve", true},
      // The second answer comes while the next dictation waits for its own.
      {"answered twice",
       "hello\non preload ready 5\non transcribe_short sleep 100\non transcribe_short short\n"
       "on transcribe_short after 50 short\nserve",
       false},
      {"a transcript nobody asked for",
       "hello\non preload ready 5\n"
       "on preload after 50 out {\"type\":\"short_transcript\",\"text\":\"nobody asked for this\",\"duration_sec\":1}\n"
       "on transcribe_short sleep 150\non transcribe_short short\nserve",
       false},
  };
  constexpr int kAsked = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(temp / "stdin.log");
    std::ofstream(temp / "scenario.txt") << c.scenario;
    auto started = start();
    ProgramProcess& palisor = *started;
    ASSERT_TRUE(palisor.line_starting(R"({"window_created":"main")")) << palisor.error_text();

    std::map<int, std::chrono::steady_clock::time_point> sent;
    std::map<int, nlohmann::json> replies;
    std::map<int, long long> took_ms;
    auto ask = [&](int id) {
      const nlohmann::json dictation = {{"data", base64::encode(loud_wav(8000 + 1600 * id))},
                                        {"modelDir", models().string()},
                                        {"durationMs", 0},
                                        {"startDelayMs", 0},
                                        {"micOpenMs", 0}};
      sent[id] = std::chrono::steady_clock::now();
      palisor.send(call_line(id, "transcribe_dictation", dictation));
    };
    auto read_until = [&](std::size_t count) {
      while (replies.size() < count) {
        auto line = palisor.next_line();
        if (!line) return false;
        auto json = nlohmann::json::parse(*line, nullptr, false);
        if (!json.is_object() || !json.contains("reply")) continue;
        const int id = json["reply"].get<int>();
        took_ms[id] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent[id])
                          .count();
        replies[id] = json;
      }
      return true;
    };
    for (int id = 1; id <= kAsked; ++id) ask(id);
    ASSERT_TRUE(read_until(kAsked)) << palisor.error_text();

    int own = 0;
    int others = 0;  // answered with another's transcript, or an error made for another's file
    for (int id = 1; id <= kAsked; ++id) {
      SCOPED_TRACE(id);
      const nlohmann::json& reply = replies[id];
      if (reply.contains("ok")) {
        const std::string text = reply["ok"].value("text", "");
        const bool its_own = text.ends_with(" " + std::to_string(8000 + 1600 * id) + " frames");
        EXPECT_TRUE(its_own) << "another's: " << reply.dump();
        ++(its_own ? own : others);
      } else {
        ASSERT_TRUE(reply.contains("err")) << reply.dump();
        // An error in words: no transcript, nor a text the voice program wrote for its own log.
        const std::string error = reply["err"].get<std::string>();
        const bool anothers = error.find("frames") != std::string::npos || error.find("nobody asked") != std::string::npos ||
                              error.find("palisor_dictation_") != std::string::npos;
        others += anothers ? 1 : 0;
        EXPECT_FALSE(anothers || error.starts_with("[")) << reply.dump();
        EXPECT_FALSE(c.all_answered) << reply.dump();
      }
    }
    std::cout << "[ figure ] " << c.name << ": " << own << " of " << kAsked << " own transcripts, " << others
              << " another's; request to answer ms:";
    for (const auto& [id, ms] : took_ms) std::cout << " " << ms;
    std::cout << "\n";
    palisor.finish();
    EXPECT_EQ(palisor.exit_code(), 0);
  }
}

// A second copy on the same data folder that cannot hand over (a runtime folder of its own) holds
// no instance lock: it shows the recovery window and, closed, ends without sweeping the running
// copy's recordings. The dictation the running copy's voice program is about to read still gets
// its transcript.
TEST_F(VoiceHangE2eTest, ASecondCopyWithoutTheLockKeepsTheRunningCopysRecording) {
  // The stand-in reads the request, then waits for SIGUSR1 before it reads the recording.
  std::ofstream(temp / "scenario.txt")
      << "hello\non preload ready 5\non transcribe_short progress_per_usr1 1\non transcribe_short short\nserve\n";
  auto started = start();
  ProgramProcess& palisor = *started;
  ASSERT_TRUE(palisor.line_starting(R"({"window_created":"main")")) << palisor.error_text();
  const nlohmann::json dictation = {{"data", base64::encode(loud_wav())}, {"modelDir", models().string()},
                                    {"durationMs", 0}, {"startDelayMs", 0}, {"micOpenMs", 0}};
  palisor.send(call_line(1, "transcribe_dictation", dictation));
  std::vector<std::string> early;  // what the running copy wrote meanwhile
  while (!stand_in_read("transcribe_short")) {
    if (auto line = palisor.next_line(std::chrono::milliseconds(50))) {
      early.push_back(*line);
    } else {
      ASSERT_TRUE(palisor.timed_out()) << "the program ended: " << palisor.error_text();
    }
  }
  std::vector<stdfs::path> recordings;
  for (const auto& entry : stdfs::directory_iterator(data_dir() / "voice-temp")) recordings.push_back(entry.path());
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_TRUE(recordings[0].filename().string().starts_with("palisor_dictation_")) << recordings[0];

  auto apart = ProgramProcess::folders_below(temp.path());
  stdfs::create_directories(temp / "other-run");
  stdfs::permissions(temp / "other-run", stdfs::perms::owner_all);
  apart["XDG_RUNTIME_DIR"] = (temp / "other-run").string();
  {
    ProgramProcess second({"--headless"}, apart, temp / "second.err", ProgramProcess::in_place_of(program_));
    ASSERT_EQ(second.line_starting(R"({"window_created":)"), testing::kRecoveryWindowLine) << second.error_text();
    second.send(R"({"call":1,"window":"recovery","cmd":"startup_failure","args":{}})");
    const auto record = nlohmann::json::parse(second.next_line().value_or("null"), nullptr, false);
    EXPECT_EQ(record.is_object() ? record["ok"].value("kind", "") : "", "anotherInstance") << record.dump();
    second.send(R"({"close_window":"recovery"})");
    EXPECT_EQ(second.next_line(), R"({"window_closed":"recovery"})");
    EXPECT_EQ(second.next_line(), R"({"exit":0})") << second.error_text();
    second.finish();
    EXPECT_EQ(second.exit_code(), 0);
  }
  EXPECT_TRUE(stdfs::exists(recordings[0])) << "the second copy removed the running copy's recording";

  // The stand-in reads the recording now.
  std::string first_line;
  std::ifstream log(temp / "stdin.log");
  std::getline(log, first_line);
  ASSERT_TRUE(first_line.starts_with("# started ")) << first_line;
  ASSERT_EQ(::kill(std::stoi(first_line.substr(10)), SIGUSR1), 0);
  nlohmann::json reply;
  for (const std::string& line : early) {
    if (line.starts_with(R"({"reply":1,)")) reply = nlohmann::json::parse(line);
  }
  while (reply.is_null()) {
    auto line = palisor.next_line();
    ASSERT_TRUE(line) << palisor.error_text();
    if (line->starts_with(R"({"reply":1,)")) reply = nlohmann::json::parse(*line);
  }
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_TRUE(reply["ok"].value("text", "").ends_with(" 8000 frames")) << reply.dump();
  palisor.finish();
  EXPECT_EQ(palisor.exit_code(), 0);
}

}  // namespace
}  // namespace palisor

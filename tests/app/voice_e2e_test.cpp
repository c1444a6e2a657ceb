// The headless program with the stand-in voice program beside it: a recording converted by
// convert_interview_audio is transcribed with its events, one run at a time, cancellation, an
// early end, the refusal of a path linked out of the data folder, a preload, and a voice clip
// decoded into the stand-in's WAV. No database is open: the voice commands need none.
#include "core/base64.hpp"
#include "interviews/audio_conversion.hpp"
#include "interview_conversion.hpp"
#include "platform/process/child_process.hpp"
#include "program_process.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const stdfs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> lines_of(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("# ")) lines.push_back(line);
  }
  return lines;
}

// Every event and reply the program wrote, read as far as needed.
class Transcript {
 public:
  explicit Transcript(testing::ProgramProcess& program) : program_(program) {}
  // The reply of call `id` (null at the end of the output).
  nlohmann::json reply(int id) {
    while (!replies_.contains(id) && read_one()) {
    }
    return replies_.contains(id) ? replies_[id] : nlohmann::json();
  }
  // Reads until an event of this name has been seen `count` times in all.
  bool wait_for(const std::string& name, std::size_t count) {
    while (named(name).size() < count) {
      if (!read_one()) return false;
    }
    return true;
  }
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events_) {
      if (event["event"] == name) out.push_back(event["payload"]);
    }
    return out;
  }

 private:
  bool read_one() {
    auto line = program_.next_line();
    if (!line) return false;
    auto json = nlohmann::json::parse(*line, nullptr, false);
    if (json.contains("event")) events_.push_back(json);
    if (json.contains("reply")) replies_[json["reply"].get<int>()] = json;
    return true;
  }
  testing::ProgramProcess& program_;
  std::vector<nlohmann::json> events_;
  std::map<int, nlohmann::json> replies_;
};

std::string call(int id, const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"call", id}, {"window", "recovery"}, {"cmd", cmd}, {"args", args}}.dump();
}

// The headless program started beside the stand-in voice program, in a temporary home.
class VoiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the voice program's floor";
    testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-audio");
  }
  // The program, with the stand-in playing the file `scenario`; `extra` adds variables.
  std::unique_ptr<testing::ProgramProcess> start(const stdfs::path& scenario,
                                                 std::map<std::string, std::string> extra = {}) {
    extra.insert({{"XDG_DATA_HOME", (temp / "data").string()},
                  {"XDG_STATE_HOME", (temp / "state").string()},
                  {"XDG_RUNTIME_DIR", (temp / "run").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                  {"PALISOR_VOICE_SCENARIO_FILE", scenario.string()}});
    return std::make_unique<testing::ProgramProcess>(
        std::vector<std::string>{"--headless"}, extra, temp / "palisor.err",
        std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", (temp / "bin" / "palisor").string()});
  }

  testing::TempDir temp;
};

TEST_F(VoiceE2eTest, TheHeadlessProgramTranscribesAConvertedRecordingThroughTheStandIn) {
  const stdfs::path data = temp / "data" / "com.palisor.app";
  const stdfs::path managed = data / "palisor-data";
  const stdfs::path models = managed / "audio-models";
  stdfs::create_directories(models);

  // A second of tone, converted into the managed form by the interview conversion.
  const stdfs::path source = temp / "talk.m4a";
  auto made = process::run_child(process::ChildRequest{
      "/usr/bin/ffmpeg",
      {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
       "-ac", "2", "-c:a", "aac", "-y", source.string()},
      60s});
  ASSERT_TRUE(made && made->exit_status == 0);
  auto converted = testing::convert_and_wait({source.string(), "iv-1", managed.string()},
                                             interviews::build_audio_converter(), data);
  ASSERT_TRUE(converted) << converted.error();

  const stdfs::path scenario = temp / "scenario.txt";
  const stdfs::path log = temp / "stdin.log";
  write_text(scenario, "hello\non transcribe progress 3\non transcribe transcript\nserve\n");
  auto started = start(scenario, {{"PALISOR_VOICE_STDIN_LOG", log.string()}});
  testing::ProgramProcess& palisor = *started;
  const nlohmann::json args = {{"audioPath", *converted}, {"modelDir", models.string()}};

  Transcript out(palisor);
  palisor.send(call(1, "transcribe_audio", args));
  const nlohmann::json first = out.reply(1);
  ASSERT_FALSE(first.is_null()) << palisor.error_text();
  EXPECT_EQ(first.dump(), R"({"ok":null,"reply":1})");
  const auto progress = out.named("audio-sidecar://progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2].dump(), R"({"chunks_done":3,"chunks_total":3})");
  const auto complete = out.named("audio-sidecar://complete");
  ASSERT_EQ(complete.size(), 1u);
  const std::string transcript = complete[0]["full_transcript"];
  EXPECT_TRUE(transcript.starts_with("wav 16000 Hz 1 ch 32-bit float ")) << transcript;
  EXPECT_NEAR(complete[0]["total_duration_sec"].get<double>(), 1.0, 0.05);
  EXPECT_TRUE(out.named("audio-sidecar://error").empty());
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{R"({"type":"transcribe","audio_path":")" + *converted +
                                                         R"(","model_dir":")" + models.string() + R"("})",
                                                     R"({"type":"shutdown"})"}));

  // A run that never ends: a second one is refused, and a cancellation ends the first.
  write_text(scenario, "hello\non transcribe progress 1\nserve\n");
  palisor.send(call(2, "transcribe_audio", args));
  ASSERT_TRUE(out.wait_for("audio-sidecar://progress", 4));
  palisor.send(call(3, "transcribe_audio", args));
  EXPECT_EQ(out.reply(3).dump(), R"({"err":"transcription already running","reply":3})");
  palisor.send(call(4, "cancel_transcription", nlohmann::json::object()));
  EXPECT_EQ(out.reply(2).dump(), R"({"err":"cancelled","reply":2})");
  EXPECT_EQ(out.reply(4).dump(), R"({"ok":null,"reply":4})");
  EXPECT_TRUE(out.named("audio-sidecar://error").empty());

  // An early end: the error event and the same text.
  write_text(scenario, "hello\non transcribe exit 0\nserve\n");
  palisor.send(call(5, "transcribe_audio", args));
  const std::string stopped = "Transcription stopped before a transcript was ready. Retry transcription.";
  EXPECT_EQ(out.reply(5)["err"], stopped);
  const auto errors = out.named("audio-sidecar://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], stopped);

  // A recording linked out of the data folder is refused before anything starts.
  testing::TempDir outside;
  stdfs::copy_file(*converted, outside / "elsewhere.wav");
  stdfs::create_symlink(outside / "elsewhere.wav", managed / "linked.wav");
  const std::size_t before = lines_of(log).size();
  palisor.send(call(6, "transcribe_audio", {{"audioPath", (managed / "linked.wav").string()}, {"modelDir", models.string()}}));
  EXPECT_EQ(out.reply(6).dump(), R"({"err":"audioPath must be a file inside palisor-data","reply":6})");
  EXPECT_EQ(lines_of(log).size(), before);

  // The resident program: a preload, and a model folder outside the managed one.
  write_text(scenario, "hello\non preload ready 7\nserve\n");
  palisor.send(call(7, "preload_voice_model", {{"modelDir", models.string()}}));
  EXPECT_EQ(out.reply(7).dump(), R"({"ok":7,"reply":7})");
  palisor.send(call(8, "preload_voice_model", {{"modelDir", outside.path().string()}}));
  EXPECT_EQ(out.reply(8).dump(), R"({"err":"modelDir must be inside palisor-data/audio-models","reply":8})");
  palisor.finish();
}

TEST_F(VoiceE2eTest, AVoiceClipIsDecodedTranscribedByTheStandInAndAnsweredWithItsEvent) {
  const stdfs::path data = temp / "data" / "com.palisor.app";
  const stdfs::path models = data / "palisor-data" / "audio-models";
  stdfs::create_directories(models);
  const stdfs::path clip = temp / "clip.aac";
  auto made = process::run_child(process::ChildRequest{
      "/usr/bin/ffmpeg",
      {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
       "-ac", "2", "-c:a", "aac", "-f", "adts", "-y", clip.string()},
      60s});
  ASSERT_TRUE(made && made->exit_status == 0);
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const stdfs::path scenario = temp / "scenario.txt";
  write_text(scenario, "hello\non preload ready 3\non transcribe_short short\nserve\n");
  auto started = start(scenario);
  testing::ProgramProcess& palisor = *started;
  Transcript out(palisor);
  palisor.send(call(1, "process_voice_clip",
                    {{"clipId", 7}, {"data", base64::encode(bytes)}, {"modelDir", models.string()}, {"gattMs", 12}}));
  const nlohmann::json reply = out.reply(1);
  ASSERT_FALSE(reply.is_null()) << palisor.error_text();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const std::string text = reply["ok"];
  // The stand-in read the decoder's float WAV: the clip's own rate and channels.
  EXPECT_TRUE(text.starts_with("wav 44100 Hz 2 ch 32-bit float ")) << text;
  const auto events = out.named("companion:voice_transcript");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), nlohmann::json({{"clip_id", 7}, {"transcript", text}}).dump());
  EXPECT_TRUE(stdfs::is_empty(data / "voice-temp"));

  palisor.send(call(2, "process_voice_clip", {{"clipId", 8}, {"data", "not base64"}, {"modelDir", models.string()}}));
  EXPECT_TRUE(out.reply(2)["err"].get<std::string>().starts_with("base64 decode failed: "));
  palisor.finish();
  EXPECT_NE(palisor.error_text().find("[voice_clip] process_voice_clip entered: clip_id=7 data_len="), std::string::npos);
}

}  // namespace
}  // namespace palisor

// The headless program with the stand-in inference program beside it, a base model file and a
// hand-made pack in its data folder: a lease's grant, generate with its request line,
// generate_stream with its events, and count_tokens; and token counts sent while a start is in
// progress, more of them than the blocking pool has threads.
#include "program_process.hpp"
#include "serving_world.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

// Every line up to and including the reply to call `call` (or the shell's error for it).
std::vector<std::string> lines_until_reply(testing::ProgramProcess& program, int call) {
  const std::string prefix = "{\"reply\":" + std::to_string(call) + ",";
  const std::string refused = "\"call\":" + std::to_string(call) + "}";
  std::vector<std::string> lines;
  while (auto line = program.next_line()) {
    lines.push_back(*line);
    if (line->starts_with(prefix) || line->ends_with(refused)) break;
  }
  if (lines.empty()) lines.emplace_back("(the output ended)");
  return lines;
}

// How often `text` stands in the text.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) kept.push_back(line);
  }
  return kept;
}

// The headless program, started from its copy beside the stand-in inference program (which plays
// `script`), with the data folder of `data` and its other folders in `temp`.
std::unique_ptr<testing::ProgramProcess> start_beside_stand_in(const testing::TempDir& temp,
                                                               const testing::ServingWorld& data,
                                                               const std::string& script) {
  testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-infer");
  stdfs::create_directories(temp / "run");
  const std::string copy = (temp / "bin" / "palisor").string();
  return std::make_unique<testing::ProgramProcess>(
      std::vector<std::string>{"--headless"},
      std::map<std::string, std::string>{{"XDG_DATA_HOME", data.data_home().string()},
                                         {"XDG_STATE_HOME", (temp / "state").string()},
                                         {"XDG_RUNTIME_DIR", (temp / "run").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                         {"PALISOR_STAND_IN_SCRIPT", script}},
      temp / "palisor.err", std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", copy});
}

// Skipped where the program or the stand-in cannot run; the data folder holds the 4B base model.
class GenerationE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) {
      GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    }
    if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the inference program's floor";
    data.put_base("qwen3.5:4b");
  }

  testing::TempDir temp;
  testing::ServingWorld data;
};

TEST_F(GenerationE2eTest, LeaseGenerateStreamAndCountThroughTheHeadlessProgram) {
  data.put_pack("palisor-adapter:qwen3.5-4b-fba-v1", testing::pack_document("palisor-adapter:qwen3.5-4b-fba-v1"));
  const stdfs::path record = temp / "requests";
  const std::string script =
      "hello\nrecord " + record.string() +
      "\non generate out {\"type\":\"response\",\"text\":\"Hi\"}"
      "\non generate_stream out {\"type\":\"token\",\"text\":\"Hel\"}"
      "\non generate_stream out {\"type\":\"progress\",\"phase\":\"prefill\",\"tokens\":3,\"elapsed_ms\":7}"
      "\non generate_stream out {\"type\":\"token\",\"text\":\"lo\"}"
      "\non generate_stream out {\"type\":\"done\",\"text\":\"Hello\"}"
      "\non token_count echo_prompt\nserve";
  auto started = start_beside_stand_in(temp, data, script);
  testing::ProgramProcess& palisor = *started;

  palisor.send(R"({"call": 1, "window": "recovery", "cmd": "begin_serving_request", "args": {"task": "digest", "model": "qwen3.5:4b"}})");
  EXPECT_EQ(lines_until_reply(palisor, 1).back(),
            R"({"reply":1,"ok":{"id":"0","model":"qwen3.5:4b","template":"chatml","think_suppression":"empty_think_prefill",)"
            R"("sampling":{"temperature":0.7,"top_p":0.8,"repeat_penalty":1.08,"num_predict":2000,"num_ctx":4096},)"
            R"("identity":{"adapter_name":null,"artifact_version":null,"serving_contract":9}}})")
      << palisor.error_text();

  const std::string provenance = R"("provenance":{"adapter_name":null,"artifact_version":null,"serving_contract":9})";
  palisor.send(R"({"call": 2, "window": "recovery", "cmd": "generate", "args": {"prompt": "Write.", "model": "qwen3.5:4b", "requestId": "g1", "servingRequest": "0"}})");
  EXPECT_EQ(lines_until_reply(palisor, 2).back(), R"({"reply":2,"ok":{"text":"Hi",)" + provenance + "}}")
      << palisor.error_text();
  std::vector<std::string> requests;
  {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) requests.push_back(line);
  }
  const std::string model_path = (data.models_dir() / "Qwen_Qwen3.5-4B-Q4_K_M.gguf").string();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], R"({"type":"generate","prompt":"Write.","model_path":")" + model_path +
                             R"(","max_tokens":2000,"context_size":4096,"temperature":0.65,"min_p":0.0,"top_p":0.95,)"
                             R"("repeat_penalty":1.12,"repeat_last_n":128,"stop_tokens":[]})");

  palisor.send(R"({"call": 3, "window": "recovery", "cmd": "generate_stream", "args": {"prompt": "Write.", "model": "qwen3.5:4b", "requestId": "s1", "servingRequest": "0"}})");
  const auto streamed = lines_until_reply(palisor, 3);
  EXPECT_EQ(streamed.back(), R"({"reply":3,"ok":{"request_id":"s1","text":"Hello",)" + provenance + "}}");
  EXPECT_EQ(starting_with(streamed, R"({"event":"llm-)"),
            (std::vector<std::string>{
                R"({"event":"llm-token","payload":{"request_id":"s1","text":"Hel"}})",
                R"({"event":"llm-progress","payload":{"request_id":"s1","phase":"prefill","tokens":3,"elapsed_ms":7}})",
                R"({"event":"llm-token","payload":{"request_id":"s1","text":"lo"}})"}));

  const std::vector<std::pair<std::string, std::string>> counts = {
      {"42", R"("ok":42)"},
      {"+42", R"("ok":42)"},
      {"-1", R"("err":"Failed to parse token count: invalid digit found in string")"},
      {"4 2", R"("err":"Failed to parse token count: invalid digit found in string")"},
      {"", R"("err":"Failed to parse token count: cannot parse integer from empty string")"},
  };
  int call = 4;
  for (const auto& [text, answer] : counts) {
    SCOPED_TRACE(text);
    palisor.send(R"({"call": )" + std::to_string(call) +
                 R"(, "window": "recovery", "cmd": "count_tokens", "args": {"text": ")" + text +
                 R"(", "model": "qwen3.5:4b"}})");
    EXPECT_EQ(lines_until_reply(palisor, call).back(), R"({"reply":)" + std::to_string(call) + "," + answer + "}");
    ++call;
  }
  // Ending the program with its child running belongs to the exit tests; here it is killed.
  ::kill(palisor.pid(), SIGKILL);
  palisor.finish();
}

// The program's blocking pool has 16 threads. A start runs with a child slow to answer its
// handshake, a second start and 24 token counts come: each waits for the start in progress holding
// no thread and takes its answer, and every count is answered (with its count, or refused by another
// count holding the generation permit).
TEST_F(GenerationE2eTest, TokenCountsBehindAQueuedStartAreAllAnswered) {
  const stdfs::path go_on = temp / "answer-the-handshake";
  auto started =
      start_beside_stand_in(temp, data, "await_file " + go_on.string() + "\nhello\non token_count echo_prompt\nserve");
  testing::ProgramProcess& palisor = *started;

  constexpr int kCounts = 24;  // more than the blocking pool's 16 threads
  palisor.send(R"({"call": 1, "window": "recovery", "cmd": "start_sidecar", "args": {}})");
  palisor.send(R"({"call": 2, "window": "recovery", "cmd": "start_sidecar", "args": {}})");
  for (int call = 3; call < 3 + kCounts; ++call) {
    palisor.send(R"({"call": )" + std::to_string(call) +
                 R"(, "window": "recovery", "cmd": "count_tokens", "args": {"text": ")" + std::to_string(call) +
                 R"(", "model": "qwen3.5:4b"}})");
  }
  // The second start and every count wait for the first start; then its child answers.
  const std::string_view waits = "[sidecar] start waits for the start in progress";
  bool all_wait = false;
  for (int i = 0; i < 3000 && !all_wait; ++i) {  // within the hello time-out of 60 s
    all_wait = occurrences(palisor.error_text(), waits) >= 1 + kCounts;
    if (!all_wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(all_wait) << "not every start and count waited for the start in progress: "
                        << occurrences(palisor.error_text(), waits) << " did";
  std::ofstream(go_on).put('\n');

  const auto began = std::chrono::steady_clock::now();
  std::set<std::string> answers;
  while (answers.size() < 2 + kCounts) {
    auto line = palisor.next_line();
    if (!line) break;
    if (line->starts_with(R"({"reply":)")) answers.insert(*line);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("answered_ms", static_cast<int>(took.count()));
  ASSERT_EQ(answers.size(), 2u + kCounts) << "not every call was answered\n" << palisor.error_text();
  EXPECT_TRUE(answers.contains(R"({"reply":1,"ok":{"running":true}})"));
  EXPECT_TRUE(answers.contains(R"({"reply":2,"ok":{"running":true}})"));
  // The counts run at once now, and a count only tries the permit another count holds.
  int counted = 0;
  for (int call = 3; call < 3 + kCounts; ++call) {
    const std::string head = R"({"reply":)" + std::to_string(call) + ",";
    const bool ok = answers.contains(head + R"("ok":)" + std::to_string(call) + "}");
    counted += ok;
    EXPECT_TRUE(ok || answers.contains(head + R"("err":"Cannot count tokens while generation is in progress"})"))
        << "call " << call;
  }
  EXPECT_GE(counted, 1);
  ::kill(palisor.pid(), SIGKILL);
  palisor.finish();
}

}  // namespace
}  // namespace palisor

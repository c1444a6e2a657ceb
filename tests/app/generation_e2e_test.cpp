// The headless program with the stand-in inference program beside it, a base model file and a
// hand-made pack in its data folder: a lease's grant, generate with its request line,
// generate_stream with its events, and count_tokens.
#include "program_process.hpp"
#include "serving_world.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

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

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) kept.push_back(line);
  }
  return kept;
}

TEST(GenerationE2eTest, LeaseGenerateStreamAndCountThroughTheHeadlessProgram) {
  const stdfs::path program = testing::ProgramProcess::program_path();
  if (program.empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
  if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the inference program's floor";
  testing::TempDir temp;
  testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-infer");
  stdfs::create_directories(temp / "run");
  testing::ServingWorld data;
  data.put_base("qwen3.5:4b");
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
  const std::string copy = (temp / "bin" / "palisor").string();
  testing::ProgramProcess palisor({"--headless"},
                                  {{"XDG_DATA_HOME", data.data_home().string()},
                                   {"XDG_STATE_HOME", (temp / "state").string()},
                                   {"XDG_RUNTIME_DIR", (temp / "run").string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                   {"PALISOR_STAND_IN_SCRIPT", script}},
                                  temp / "palisor.err", {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", copy});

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

}  // namespace
}  // namespace palisor

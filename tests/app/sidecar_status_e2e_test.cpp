// The headless program with the stand-in inference program: the status and diagnostics through a
// start (stopped, starting, running), the hello's figures and the CPU fall-back, the stand-in's
// standard error as the diagnostics show it, and the child's resident memory in the metrics.
#include "core/json.hpp"
#include "platform/sysinfo/memory.hpp"
#include "program_process.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

// A headless session whose replies are read by call number, whatever order they come in.
class Session {
 public:
  Session(const stdfs::path& folder, const std::string& script)
      : program_({"--headless"},
                 {{"XDG_DATA_HOME", (folder / "data").string()},
                  {"XDG_STATE_HOME", (folder / "state").string()},
                  {"XDG_RUNTIME_DIR", (folder / "run").string()},
                  {"HOME", (folder / "home").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                  {"PALISOR_STAND_IN_SCRIPT", script}},
                 folder / "palisor.err", {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", (folder / "bin" / "palisor").string()}) {}

  int call(const std::string& command) {
    const int id = next_++;
    program_.send(R"({"call": )" + std::to_string(id) + R"(, "window": "recovery", "cmd": ")" + command + R"(", "args": {}})");
    return id;
  }
  // The "ok" value of the reply to call `id` (null and a failed expectation when it failed).
  OrderedJson answer(int id) {
    while (!replies_.contains(id)) {
      auto line = program_.next_line();
      if (!line) {
        ADD_FAILURE() << "no reply " << id << ": " << program_.error_text();
        return nullptr;
      }
      if (!line->starts_with(R"({"reply":)")) continue;
      OrderedJson reply = OrderedJson::parse(*line);
      replies_[reply["reply"].get<int>()] = reply;
    }
    OrderedJson reply = replies_[id];
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.contains("ok") ? reply["ok"] : OrderedJson(nullptr);
  }
  OrderedJson ask(const std::string& command) { return answer(call(command)); }
  // Asks for the diagnostics until `done` holds for them (bounded).
  template <class Pred>
  OrderedJson diagnostics_when(Pred done) {
    OrderedJson diagnostics;
    for (int i = 0; i < 500; ++i) {
      diagnostics = ask("read_sidecar_diagnostics");
      if (done(diagnostics)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return diagnostics;
  }
  void finish() { program_.finish(); }

 private:
  testing::ProgramProcess program_;
  int next_ = 1;
  std::map<int, OrderedJson> replies_;
};

// The diagnostics with the varying process id checked and set to 0.
std::string without_pid(OrderedJson diagnostics) {
  EXPECT_TRUE(diagnostics["pid"].is_number_unsigned()) << diagnostics.dump();
  if (diagnostics["pid"].is_number_unsigned()) diagnostics["pid"] = 0;
  return diagnostics.dump();
}

constexpr const char* kHello =
    R"(out {"type":"hello","protocol_version":1,"selected_backend":"Vulkan","gpu":true,"device":"Radeon 780M"})";

class SidecarStatusE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set";
    if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the inference program's floor";
    testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-infer");
    stdfs::create_directories(temp / "run");
    stdfs::create_directories(temp / "home");
  }
  testing::TempDir temp;
};

TEST_F(SidecarStatusE2eTest, StatusAndDiagnosticsThroughAStartWithTheStandInsErrorOutput) {
  const std::string home = (temp / "home").string();
  const std::string long_line = "[palisor-infer] " + std::string(234, 'x');  // 250 characters
  Session session(temp.path(), "err [palisor-infer] loading " + home + "/models/m.gguf\n"
                               "err [palisor-infer] opened /srv/other/x\n"
                               "err untagged " + home + "\n"
                               "err " + long_line + "\n"
                               "sleep 1500\n" + kHello + "\nlinger\nserve");
  EXPECT_EQ(session.ask("sidecar_status").dump(), R"({"running":false})");
  EXPECT_EQ(session.ask("read_sidecar_diagnostics").dump(),
            R"({"state":"stopped","pid":null,"tokensPerSec":null,"stderrTail":[],"selectedBackend":null,)"
            R"("gpu":null,"device":null})");

  const int start = session.call("start_sidecar");
  auto starting = session.diagnostics_when([](const OrderedJson& d) { return d["state"] != "stopped"; });
  EXPECT_EQ(starting["state"], "starting");
  EXPECT_EQ(session.ask("sidecar_status").dump(), R"({"running":false})");
  EXPECT_EQ(session.answer(start).dump(), R"({"running":true})");
  EXPECT_EQ(session.ask("sidecar_status").dump(), R"({"running":true})");

  auto running = session.diagnostics_when([](const OrderedJson& d) { return d["stderrTail"].size() >= 2; });
  EXPECT_EQ(without_pid(running),
            R"({"state":"running","pid":0,"tokensPerSec":null,"stderrTail":["[palisor-infer] loading ~/models/m.gguf",")" +
                long_line.substr(0, 200) + R"("],"selectedBackend":"Vulkan","gpu":true,"device":"Radeon 780M"})");

  // The first metrics call of the session reads the stand-in's resident memory afresh.
  const auto pid = running["pid"].get<std::uint32_t>();
  const auto before = sysinfo::process_resident_bytes(pid);
  const OrderedJson metrics = session.ask("sidecar_system_metrics");
  const auto after = sysinfo::process_resident_bytes(pid);
  ASSERT_TRUE(before && after);
  const auto rss = metrics["process_rss_bytes"].get<std::uint64_t>();
  EXPECT_TRUE(rss == *before || rss == *after) << rss;
  EXPECT_EQ(metrics["ram_total_bytes"].get<std::uint64_t>(), sysinfo::read_memory_figures().ram_total_bytes);
  session.finish();
}

TEST_F(SidecarStatusE2eTest, ACpuFallBackShowsTheProcessorAndNoDevice) {
  // The reader honours a fall-back only once the start has set the run state to running, which
  // follows the start's ping.
  Session session(temp.path(), std::string(kHello) +
                                   "\non ping out {\"type\":\"pong\"}\non ping sleep 1000\n"
                                   "on ping out {\"type\":\"cpu_fallback\"}\nlinger\nserve");
  EXPECT_EQ(session.ask("start_sidecar").dump(), R"({"running":true})");
  auto fallen = session.diagnostics_when([](const OrderedJson& d) { return d["selectedBackend"] == "CPU"; });
  EXPECT_EQ(without_pid(fallen),
            R"({"state":"running","pid":0,"tokensPerSec":null,"stderrTail":[],"selectedBackend":"CPU","gpu":false,)"
            R"("device":null})");
  session.finish();
}

}  // namespace
}  // namespace palisor

// What the headless program holds: a start maps none of the libraries the program loads only on
// first use (the desktop window's module with GTK, WebKitGTK and GStreamer; the figure export,
// AAC reader and HTTP client modules with the libraries behind them), and a seek in a 300 MB recording adds at most
// 16 MiB to its memory. (That a large answer is streamed rather than held is the shell suite's.)
#include "core/base64.hpp"
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr long kSeekBudgetKib = 16 * 1024;

// One figure of the program's /proc/<pid>/status in KiB.
long program_status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class HeadlessFootprintE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    stdfs::create_directories(temp / "state");
    stdfs::create_directories(interviews());
  }

  stdfs::path interviews() const { return temp / "data" / "com.palisor.app" / "palisor-data" / "interviews"; }

  // The program started on the test's folders. No Secret Service is reachable, so it opens the
  // recovery window; its pages' requests are answered all the same.
  std::unique_ptr<testing::ProgramProcess> start() {
    auto program = std::make_unique<testing::ProgramProcess>(
        std::vector<std::string>{"--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (temp / "data").string()},
                                           {"XDG_STATE_HOME", (temp / "state").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
        temp / "program.err");
    EXPECT_TRUE(program->line_starting(R"({"window_created":"recovery")")) << program->error_text();
    return program;
  }

  testing::TempDir temp;
};

TEST_F(HeadlessFootprintE2eTest, AHeadlessStartMapsNoneOfTheLibrariesLoadedOnFirstUse) {
  // Each module and the libraries that only it brings in.
  const std::map<std::string, std::vector<std::string>> loaded_on_first_use = {
      {"palisor-gtk-shell", {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgst"}},
      {"palisor-figure-export", {"librsvg-2", "libcairo", "libpango", "libfontconfig", "libpng16", "libharfbuzz"}},
      {"palisor-aac-reader", {"libavformat", "libavcodec", "libswresample", "libavutil"}},
      {"palisor-http-client", {"libcurl", "libnghttp2", "libssh2", "libldap"}},
  };
  auto program = start();
  std::ifstream maps_file("/proc/" + std::to_string(program->pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(maps_file)), {});
  ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "the program's mappings cannot be read";
  for (const auto& [module, libraries] : loaded_on_first_use) {
    EXPECT_EQ(maps.find(module), std::string::npos) << module << " is mapped";
    for (const std::string& library : libraries) {
      EXPECT_EQ(maps.find("/" + library), std::string::npos) << library << " (of " << module << ") is mapped";
    }
  }
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
}

TEST_F(HeadlessFootprintE2eTest, ARangeOfALargeRecordingAddsAtMost16MiB) {
  // 300 MB, sparse but for a mark at its middle.
  const stdfs::path recording = interviews() / "long.webm";
  {
    std::ofstream out(recording, std::ios::binary);
    out.seekp(150'000'000);
    out << "MARK";
  }
  stdfs::resize_file(recording, 300'000'000);
  auto program = start();
  const std::string url = "asset://localhost" + recording.string();
  // Two seeks, as a player makes them: each an open-ended range from the new position.
  int id = 0;
  for (const std::uint64_t at : {150'000'000ull, 150'000'000ull - 4'194'300}) {
    std::ofstream(("/proc/" + std::to_string(program->pid()) + "/clear_refs")) << "5";  // the peak starts again
    const long before = program_status_kib(program->pid(), "VmRSS");
    const std::string range = "bytes=" + std::to_string(at) + "-";
    program->send(json({{"request", ++id}, {"window", "recovery"}, {"url", url}, {"headers", {{"Range", range}}}}).dump());
    const auto line = program->line_starting(R"({"response":)");
    ASSERT_TRUE(line) << program->error_text();
    const long peak = program_status_kib(program->pid(), "VmHWM");
    const json answer = json::parse(*line);
    EXPECT_EQ(answer["status"], 206) << range;
    EXPECT_EQ(answer["headers"]["Content-Range"],
              "bytes " + std::to_string(at) + "-" + std::to_string(at + 4'194'303) + "/300000000");
    const auto body = base64::decode(answer["body_b64"].get<std::string>());
    ASSERT_TRUE(body) << range;
    ASSERT_EQ(body->size(), 4'194'304u);
    EXPECT_EQ(std::string(body->begin() + static_cast<std::ptrdiff_t>(150'000'000 - at),
                          body->begin() + static_cast<std::ptrdiff_t>(150'000'004 - at)), "MARK");
    EXPECT_LT(peak - before, kSeekBudgetKib) << range << ": the program grew by " << (peak - before) << " KiB";
  }
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
}

}  // namespace
}  // namespace palisor

// The exit commands of the built program through the headless protocol, against a real Secret
// Service (ctest runs these inside run_with_secret_service.sh; elsewhere they are skipped): the
// exit request with and without its acknowledgement (the one real wait of 3 s), quit_app's
// argument checks and its answer before the exit, and restart_app, after which the same process
// announces its window again and serves the same data.
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace palisor {
namespace {

void put_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

constexpr const char* kMainWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";

std::string call_line(int id, const std::string& command, const std::string& args = "{}") {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":)" + args + "}";
}

class AppExitE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
    if (with_service == nullptr || std::string(with_service) != "1" || ProgramProcess::program_path().empty()) {
      GTEST_SKIP() << "needs the built program and a private Secret Service (ctest: app_exit.secret_service)";
    }
    for (const char* folder : {"data", "state", "tmp"}) stdfs::create_directories(temp / folder);
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (temp / "data").string()},
            {"XDG_STATE_HOME", (temp / "state").string()},
            {"TMPDIR", (temp / "tmp").string()}};
  }
  std::string log_text() const { return file_text(temp / "state" / "com.palisor.app" / "Palisor.log"); }

  testing::TempDir temp;
};

TEST_F(AppExitE2eTest, AnExitRequestNobodyAcknowledgedEndsTheProgramAfterThreeSeconds) {
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  // The first request is acknowledged, the second is not: only the second's watchdog quits.
  program.send(call_line(1, "request_app_exit"));
  EXPECT_EQ(program.next_line(), R"({"event":"app-exit-requested","payload":null})");
  EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":null})");
  program.send(call_line(2, "ack_exit_request"));
  EXPECT_EQ(program.next_line(), R"({"reply":2,"ok":null})");
  program.send(call_line(3, "request_app_exit"));
  EXPECT_EQ(program.next_line(), R"({"event":"app-exit-requested","payload":null})");
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"exit":0})");  // the input is still open: the watchdog ended it
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
  const std::string log = log_text();
  const std::string warning = "[palisor_lib::app_exit][WARN] [app_exit] the window did not answer the exit request; quitting";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning));  // once: the acknowledged request's watchdog did nothing
}

TEST_F(AppExitE2eTest, QuitAppChecksItsArgumentAndAnswersBeforeTheProgramEnds) {
  const stdfs::path voice_temp = temp / "data" / "com.palisor.app" / "voice-temp";
  stdfs::create_directories(voice_temp);
  put_file(voice_temp / "palisor_dictation_left.wav", "RIFF");
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  EXPECT_FALSE(stdfs::exists(voice_temp / "palisor_dictation_left.wav"));  // swept by the start
  put_file(voice_temp / "palisor_dictation_later.wav", "RIFF");
  program.send(call_line(1, "quit_app"));
  EXPECT_EQ(program.next_line(),
            R"({"reply":1,"err":"invalid args `install` for command `quit_app`: command quit_app missing required key install"})");
  program.send(call_line(2, "quit_app", R"({"install":"yes"})"));
  const std::string refused = program.next_line().value_or("");
  EXPECT_THAT(refused, ::testing::StartsWith(R"({"reply":2,"err":"invalid args `install` for command `quit_app`: )"));
  EXPECT_TRUE(stdfs::exists(voice_temp / "palisor_dictation_later.wav"));  // nothing stopped

  program.send(call_line(3, "quit_app", R"({"install":false})"));
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"exit":0})");
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_FALSE(stdfs::exists(voice_temp / "palisor_dictation_later.wav"));  // swept as the children stopped
}

TEST_F(AppExitE2eTest, RestartAppStartsTheSameProcessAgainOnTheSameData) {
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  const pid_t pid = program.pid();
  program.send(call_line(1, "set_setting", R"({"key":"theme","value":"dark"})"));
  EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":null})");

  program.send(call_line(2, "restart_app", R"({"install":true})"));  // no downloaded package: a plain restart
  EXPECT_EQ(program.next_line(), R"({"reply":2,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"restarting":true})");
  EXPECT_EQ(program.next_line(), kMainWindowLine);
  // The same process, started again with the same arguments.
  std::string cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, ProgramProcess::program_path().string() + std::string("\0--headless\0", 12));
  program.send(call_line(3, "get_setting", R"({"key":"theme"})"));
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":"dark"})");
  EXPECT_EQ(program.finish(), (std::vector<std::string>{R"({"exit":0})"}));
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(program.error_text(), "");
}

}  // namespace
}  // namespace palisor

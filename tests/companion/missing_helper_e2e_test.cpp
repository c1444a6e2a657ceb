// The built program with no usable BLE helper beside it (none there, or a file nobody may
// execute): the pairing start fails naming the helper's path, companion_status names it too, and
// the supervisor reports the helper unavailable instead of backing off. Needs the private Secret
// Service of run_with_secret_service.sh (the main window opens the database).
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

class MissingHelperE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    if (std::getenv("PALISOR_SECRET_SERVICE_TEST") == nullptr) GTEST_SKIP() << "needs run_with_secret_service.sh";
  }
};

TEST_F(MissingHelperE2eTest, PairingAndStatusNameTheHelperThatCannotStart) {
  struct Case {
    const char* name;
    bool present;  // a helper file without execute permission
    std::string (*text)(const std::string& path);
  };
  const Case cases[] = {
      {"missing", false, [](const std::string& path) { return "BLE helper binary not found at: " + path; }},
      {"not executable", true,
       [](const std::string& path) {
         return "BLE helper binary cannot be executed at: " + path + " (no execute permission)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    // The program looks for its helper beside its own executable: a copy in a folder without one.
    testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-infer");
    const std::string helper = (temp / "bin" / "palisor-ble-helper").string();
    if (c.present) {
      std::ofstream(helper) << "#!/bin/sh\n";
      stdfs::permissions(helper, stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
    const std::string copy = (temp / "bin" / "palisor").string();
    testing::ProgramProcess palisor({"--headless"},
                                    {{"XDG_DATA_HOME", (temp / "data").string()},
                                     {"XDG_STATE_HOME", (temp / "state").string()}},
                                    temp / "palisor.err", {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", copy});
    ASSERT_TRUE(palisor.line_starting(R"({"window_created":"main")")) << palisor.error_text();
    const std::string text = c.text(helper);

    palisor.send(R"({"call": 1, "window": "main", "cmd": "companion_start_pairing"})");
    const auto started = palisor.line_starting(R"({"reply":1,)");
    ASSERT_TRUE(started) << palisor.error_text();
    EXPECT_EQ(*started, nlohmann::ordered_json({{"reply", 1}, {"err", text}}).dump());

    palisor.send(R"({"call": 2, "window": "main", "cmd": "companion_status"})");
    const auto status_line = palisor.line_starting(R"({"reply":2,)");
    ASSERT_TRUE(status_line) << palisor.error_text();
    const nlohmann::json status = nlohmann::json::parse(*status_line)["ok"];
    EXPECT_EQ(status["helper_unavailable"], text) << status.dump();
    EXPECT_EQ(status["bridge_running"], false);
    // The start was cancelled: no "scanning" left behind.
    EXPECT_EQ(status["pairing"]["phase"], nullptr) << status.dump();

    // The supervisor reports its phase on its own schedule: calls are answered until it has.
    const auto reported_unavailable = [&] {
      for (const std::string& line : palisor.bridge_status_lines()) {
        if (line.find(R"("phase":"unavailable")") != std::string::npos) return true;
      }
      return false;
    };
    for (int call = 3; call < 103 && !reported_unavailable(); ++call) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      palisor.send(R"({"call": )" + std::to_string(call) + R"(, "window": "main", "cmd": "companion_status"})");
      ASSERT_TRUE(palisor.line_starting(R"({"reply":)" + std::to_string(call) + ",")) << palisor.error_text();
    }
    palisor.finish();
    EXPECT_EQ(palisor.exit_code(), 0) << palisor.error_text();
    std::vector<std::string> phases;
    for (const std::string& line : palisor.bridge_status_lines()) {
      const nlohmann::json payload = nlohmann::json::parse(line)["payload"];
      phases.push_back(payload["phase"].get<std::string>());
      if (payload["phase"] == "unavailable") {
        EXPECT_EQ(payload["reason"], text);
      }
    }
    // No back-off: the shutdown's own report may come after the exit line, which ends the output.
    ASSERT_GE(phases.size(), 2u);
    phases.resize(2);
    EXPECT_EQ(phases, (std::vector<std::string>{"spawning", "unavailable"}));
  }
}

}  // namespace
}  // namespace palisor

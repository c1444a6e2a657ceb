// The headless program with the stand-in inference program beside it: the start command, and a
// SIGKILL of the program that must take the child with it.
#include "program_process.hpp"
#include "sidecar/cpu_floor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

// Whether the process is gone (or only waits to be reaped by someone else).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(SidecarE2eTest, TheStandInDiesWithAKilledProgramAndHoldsNoDescriptorOfIt) {
  const stdfs::path program = testing::ProgramProcess::program_path();
  if (program.empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
  if (!sidecar::cpu_meets_floor()) GTEST_SKIP() << "this processor is below the inference program's floor";
  testing::TempDir temp;
  // The program finds the inference program beside its own executable.
  testing::ProgramProcess::copy_beside_stand_in(temp.path(), "palisor-infer");
  stdfs::create_directories(temp / "run");
  const std::string copy = (temp / "bin" / "palisor").string();
  testing::ProgramProcess palisor(
      {"--headless"},
      {{"XDG_DATA_HOME", (temp / "data").string()},
       {"XDG_STATE_HOME", (temp / "state").string()},
       {"XDG_RUNTIME_DIR", (temp / "run").string()},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
       {"PALISOR_STAND_IN_SCRIPT", "linger\nhello\nserve"}},
      temp / "palisor.err", {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", copy});
  palisor.send(R"({"call": 1, "window": "recovery", "cmd": "start_sidecar", "args": {}})");
  auto reply = palisor.line_starting(R"({"reply":1)");
  ASSERT_TRUE(reply) << palisor.error_text();
  EXPECT_EQ(*reply, R"({"reply":1,"ok":{"running":true}})");

  std::ifstream pid_file(temp / "run" / "com.palisor.app" / "palisor-infer.pid");
  pid_t child = 0;
  pid_file >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(open_descriptors(child), (std::set<std::string>{"0", "1", "2"}));

  // The stand-in lingers after the end of its input: only the death signal can end it.
  ::kill(palisor.pid(), SIGKILL);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ended(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the stand-in outlived the killed program";
  palisor.finish();
}

}  // namespace
}  // namespace palisor

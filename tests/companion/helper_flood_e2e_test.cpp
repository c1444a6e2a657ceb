// Helpers that flood the built program `palisor --headless`: with lines that are not JSON on
// standard output (the program's start-up record is still in its log folder when the flood has
// been read), and with chatter on standard error before a fatal line and exit status 101 (the
// record of the helper's end names the status and the fatal line, though the rate left most of
// the chatter out). ctest runs them inside run_with_secret_service.sh (the program's start needs
// a key store); elsewhere they are skipped.
#include "companion_e2e_world.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class HelperFloodE2eTest : public testing::CompanionE2eWorld {
 protected:
  // Each test starts the program with its own flooding stand-in (start_with_helper).
  void SetUp() override {}

  // Waits (bounded) until some line of the log folder holds both texts.
  bool wait_for_log(std::string_view first, std::string_view second) const {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (log_folder_has(first, second)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Whether some line of some file of the program's log folder holds both texts.
  bool log_folder_has(std::string_view first, std::string_view second, std::uintmax_t* bytes = nullptr) const {
    bool found = false;
    if (bytes) *bytes = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(temp / "state")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      if (bytes) *bytes += entry.file_size();
      std::ifstream in(entry.path());
      for (std::string line; !found && std::getline(in, line);) {
        found = line.find(first) != std::string::npos && line.find(second) != std::string::npos;
      }
    }
    return found;
  }
};

TEST_F(HelperFloodE2eTest, ThreeHundredThousandLinesThatAreNotJsonLeaveTheStartUpRecordInTheLog) {
  start_with_helper("non_json_flood.sh");
  if (IsSkipped()) return;
  call("companion_start_pairing");
  // The stand-in ends its flood with an error, which the rate's reserve lets through.
  ASSERT_TRUE(wait_for_log("[palisor_ble_helper][ERROR]", "\"end of the flood\""))
      << "the flood's end never reached the log";
  std::uintmax_t bytes = 0;
  EXPECT_TRUE(log_folder_has("[INFO] [app] ", " starting with the ", &bytes));
  ::testing::Test::RecordProperty("log_folder_bytes_after_flood", std::to_string(bytes));
  EXPECT_TRUE(log_folder_has("stdout parse error: ", " (28 bytes)")) << "the first lines of the flood are on record";
}

TEST_F(HelperFloodE2eTest, AHelperThatDiesAfterStandardErrorChatterLeavesItsExitStatusAndFatalLineInTheLog) {
  start_with_helper("fatal_after_stderr_flood.sh");
  if (IsSkipped()) return;
  call("companion_start_pairing");
  ASSERT_TRUE(wait_for_log("helper ended: exit status 101; its last ", "\"internal fault: adapter table lost its entries\""))
      << "no record of the helper's end with its status and its fatal line";
  EXPECT_TRUE(log_folder_has("[palisor_ble_helper][WARN]", " lines left out (")) << "the rate left chatter out";
}

}  // namespace
}  // namespace palisor

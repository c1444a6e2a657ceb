// A helper that floods the built program `palisor --headless` with lines that are not JSON: the
// program's start-up record is still in its log folder when the flood has been read. ctest runs it
// inside run_with_secret_service.sh (the program's start needs a key store); elsewhere it is
// skipped.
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
  // The world's folders with the flooding stand-in where the program looks for its helper.
  void SetUp() override { start_with_helper("non_json_flood.sh"); }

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
  call("companion_start_pairing");
  // The stand-in ends its flood with an error, which the rate's reserve lets through.
  bool flood_read = false;
  for (int attempt = 0; attempt < 1200 && !flood_read; ++attempt) {
    flood_read = log_folder_has("[palisor_ble_helper][ERROR]", "\"end of the flood\"");
    if (!flood_read) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(flood_read) << "the flood's end never reached the log";
  std::uintmax_t bytes = 0;
  EXPECT_TRUE(log_folder_has("[INFO] [app] ", " starting with the ", &bytes));
  ::testing::Test::RecordProperty("log_folder_bytes_after_flood", std::to_string(bytes));
  EXPECT_TRUE(log_folder_has("stdout parse error: ", " (28 bytes)")) << "the first lines of the flood are on record";
}

}  // namespace
}  // namespace palisor

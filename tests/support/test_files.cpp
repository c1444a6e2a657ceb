/*
 * Builds paths from the tests' source folder, which the build compiles in, and reads files and
 * folder listings for tests to compare. Both readers copy the whole file through a string stream,
 * but only the one for the source tree fails the running test when a file cannot be opened.
 */
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace palisor::testing {

std::filesystem::path test_file_path(const std::filesystem::path& relative) {
  return std::filesystem::path(PALISOR_TESTS_SOURCE_DIR) / relative;
}

std::string read_test_file(const std::filesystem::path& relative) {
  // The build names the tests' source folder, so the files are found from any working folder.
  const std::filesystem::path tests_root = PALISOR_TESTS_SOURCE_DIR;
  std::ifstream in(tests_root / relative, std::ios::binary);
  // EXPECT does not end the call, so an unreadable file still returns an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << (tests_root / relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sorted_file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory iterator has no set order, so the sort makes comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace palisor::testing

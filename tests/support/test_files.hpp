// Files of the tests' own source tree (reference files, legacy schema fixtures), found from any
// working folder. Test thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace palisor::testing {

// The text of a file of the tests' source tree, relative to tests/.
std::string read_test_file(const std::filesystem::path& relative);

// The full path of a file of the tests' source tree, relative to tests/.
std::filesystem::path test_file_path(const std::filesystem::path& relative);

// The bytes of any file, as text; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

// The names in a folder, sorted; none when the folder does not exist.
std::vector<std::string> sorted_file_names(const std::filesystem::path& folder);

}  // namespace palisor::testing

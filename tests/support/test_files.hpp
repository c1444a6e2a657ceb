// Files of the tests' own source tree (reference files, legacy schema fixtures), found from any
// working folder. Test thread only.
#pragma once

#include <filesystem>
#include <string>

namespace palisor::testing {

// The text of a file of the tests' source tree, relative to tests/.
std::string read_test_file(const std::filesystem::path& relative);

// The full path of a file of the tests' source tree, relative to tests/.
std::filesystem::path test_file_path(const std::filesystem::path& relative);

// The bytes of any file, as text; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace palisor::testing

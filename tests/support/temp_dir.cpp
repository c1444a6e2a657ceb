/*
 * Creates a uniquely named folder with mkdtemp, which writes the name into the pattern's buffer,
 * and removes the tree without throwing on failure.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace palisor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "palisor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace palisor::testing

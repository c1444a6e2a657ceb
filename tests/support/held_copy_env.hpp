// The environment that preloads the library of tests/fixtures/hold_copy_io into the built program,
// for the end-to-end tests of copies whose destination hangs. Test thread only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace palisor::testing {

// `environment` with the library preloaded: it holds the program for good in `operation` ("rekey",
// "flush" or "copy", see hold_copy_io.c) on the temporary copy of a destination named "held.db",
// and creates `mark` once it holds.
inline std::map<std::string, std::string> with_held_copy(std::map<std::string, std::string> environment,
                                                         const std::string& operation, const std::filesystem::path& mark) {
  const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
  environment["LD_PRELOAD"] = (std::filesystem::path(bin != nullptr ? bin : "") / "hold_copy_io.so").string();
  environment["PALISOR_TEST_HOLD"] = operation;
  environment["PALISOR_TEST_HOLD_NAME"] = "held.db.";
  environment["PALISOR_TEST_HOLD_MARK"] = mark.string();
  return environment;
}

}  // namespace palisor::testing

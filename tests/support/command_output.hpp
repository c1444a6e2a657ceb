// What a shell command prints, for tests that look at the keyring through secret-tool.
#pragma once

#include <cstddef>
#include <string>

namespace palisor::testing {

// What the command printed on its standard output ("(could not run)" when it could not start).
std::string output_of(const std::string& command);

// How many times `part` stands in `text`, overlapping matches included.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace palisor::testing

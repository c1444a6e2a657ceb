// Damaged copies of a child program's output line, for replaying through a line decoder: the
// line cut short at every length, each byte flipped (all bits, lowest bit), each byte doubled, and the whole line twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

std::vector<std::string> line_mutations(std::string_view line);

}  // namespace palisor::testing

// The most bytes the text of one call may decode to, each JSON string counted as what it decodes
// to whatever its escapes: the headless shell reads a call line of this much and a little more for
// its other members, and the longest figure the program exports stands on it. Any thread.
#pragma once

#include <cstddef>

namespace palisor::shell {

inline constexpr std::size_t kMaxCallTextBytes = std::size_t{64} << 20;

}  // namespace palisor::shell

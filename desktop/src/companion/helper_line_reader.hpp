// The reader of one line of the helper's standard output: strict JSON (one value, only white space
// after it, a NUL byte included in what may not follow), at most 127 levels of arrays and objects,
// and a tree that costs no more memory than the line itself (besides a small allowance), so that
// reading a line costs at most about twice its size: a helper that writes a line of brackets, or
// millions of tiny values, is refused before the tree outgrows the line. Error texts name the
// fault and its position and never quote the line. Pure function, any thread.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::companion {

// What the tree of a line may cost beyond the line's size: room for the members of a short line,
// whose tree always outweighs its text.
inline constexpr std::size_t kHelperLineTreeAllowance = 64 * 1024;

// The line as a JSON value (objects as Json keeps them: a repeated member keeps its last value;
// integers without a sign are unsigned), or "{fault} at line L, column C".
std::expected<Json, std::string> read_helper_line(std::string_view line);

}  // namespace palisor::companion

// How much of what was written into a pipe its reader has not read yet, asked of either end (the
// writer's, which the program holds for a child's input). A pipe takes a write only once a whole
// page is free, so a reader that takes a few bytes at a time shows itself only in this number.
// Any thread.
#pragma once

#include <cstddef>
#include <optional>

namespace palisor::process {

// The bytes the pipe holds now; nothing when `fd` is no pipe or the question fails.
std::optional<std::size_t> pipe_fill(int fd);

}  // namespace palisor::process

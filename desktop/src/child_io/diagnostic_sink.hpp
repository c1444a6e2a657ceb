// Where the diagnostic lines of a child's plumbing go (a supervisor's standard-error lines or its
// log), and the bound of a kept standard-error line. Shared by the three long-lived children's
// supervisors; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace palisor::child_io {

using DiagnosticSink = std::function<void(std::string_view line)>;

// The bound of a kept standard-error line: longer lines are cut to it, the rest dropped.
inline constexpr std::size_t kStderrLineBound = 4096;

}  // namespace palisor::child_io

// Waiting for a descriptor to become readable under a time limit of the injectable clock: the
// limit is a timer of the clock that wakes the wait, so a ManualClock's advance() ends it at
// once. Any thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <optional>

namespace palisor::process {

enum class FdReady { Ready, TimedOut };

// Blocks until `fd` is readable (data, end of stream or an error) or the limit of `clock`'s time
// has passed. Readable wins over a limit that passes at the same moment. No limit: no time-out.
FdReady wait_readable(int fd, clock::Clock& clock, std::optional<clock::Duration> limit);

}  // namespace palisor::process

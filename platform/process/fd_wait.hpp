// Waiting for a descriptor to become readable (or writable) under a time limit of the injectable
// clock, optionally also for a second descriptor that signals an end (a child's pidfd): the limit
// is a timer of the clock that wakes the wait, so a ManualClock's advance() ends it at once. Any
// thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <optional>

namespace palisor::process {

enum class FdReady { Ready, TimedOut, Ended };

// Blocks until `fd` is readable (data, end of stream or an error) or the limit of `clock`'s time
// has passed. Readable wins over a limit that passes at the same moment. No limit: no time-out.
FdReady wait_readable(int fd, clock::Clock& clock, std::optional<clock::Duration> limit);

enum class FdDirection { Read, Write };

// Blocks until `fd` is ready in `direction` (readable: data, end of stream or an error; writable:
// room, or the reader gone), until `end_fd` (-1: none) is readable (Ended), or until the limit
// has passed. Ready wins over Ended and over a limit that passes at the same moment.
FdReady wait_ready(int fd, FdDirection direction, int end_fd, clock::Clock& clock,
                   std::optional<clock::Duration> limit);

}  // namespace palisor::process

// What the program accepts of a session's constrained texts: the observation methods that the
// sessions table's CHECK allows, and the day at the start of a session's date, which the phase
// update compares as text. The command reference lists them from here. Constants, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace palisor::sessions {

// The values of a session's `method`, as the latest schema's CHECK lists them.
inline constexpr std::array<std::string_view, 9> kSessionMethods{
    "WHOLE_INTERVAL", "PARTIAL_INTERVAL", "MOMENTARY_TIME", "FREQUENCY", "ABC",
    "ANECDOTAL",      "DURATION",         "LATENCY",        "MANUAL_SUMMARY"};

// A session's day: the first characters of its `date`, YYYY-MM-DD.
inline constexpr std::size_t kDayLength = 10;

}  // namespace palisor::sessions

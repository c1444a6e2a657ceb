// Clock times of day, clock ranges and the reading of a clock text, and calendar dates with
// English month names, as the prompts write them and the checks of model output read them.
// Arithmetic on seconds saturates; a clock text whose value does not fit reads as nothing.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompt_library {

struct ClockTime {
  std::string clock;          // "9:05", or "9:05:30" with seconds
  std::string_view day_half;  // "AM" or "PM"
  bool operator==(const ClockTime&) const = default;
};

// The time of day base + offset (seconds after midnight, wrapped into the day both ways) on the
// 12-hour clock; seconds are shown unless `minutes_only` or they are 0.
ClockTime format_clock_time(std::int64_t base, std::int64_t offset, bool minutes_only);

// "({start} to {end} {half})" when both ends share the day half, else
// "({start} {half} to {end} {half})"; always a range.
std::string format_clock_range(std::int64_t base, std::int64_t start, std::int64_t end, bool minutes_only);

// The seconds of "h:mm" or "h:mm:ss" (text after a third ":" ignored): (h mod 12)·3600 + m·60 + s,
// each piece an optional sign and digits; nothing for any other text or a value beyond int64.
std::optional<std::int64_t> parse_clock_seconds(std::string_view text);

// The name the checks of model output give parse_clock_seconds.
inline std::optional<std::int64_t> parse_clock_minutes(std::string_view text) { return parse_clock_seconds(text); }

// "2024-03-05" as "March 5, 2024"; any text that does not read so comes back unchanged.
std::string format_month_date(std::string_view date);

// "2024-03-05" as "March 5" (unreadable months and days read as 1, months above 12 as 12); a text
// that does not split at "-" into three pieces comes back unchanged.
std::string format_month_date_short(std::string_view date);

}  // namespace palisor::prompt_library

/*
 * Formats seconds as 12-hour clock texts, reads clock texts back into seconds, and writes ISO-like
 * dates with month names. Both readers split the text at a separator and pass the number pieces
 * through one strict decimal reader. The way back loses the day half: a clock text reads as
 * seconds within a 12-hour cycle. The date writers signal unreadable input by returning it
 * unchanged, which callers can test for by comparison.
 */
#include "prompt_library/clock_and_dates.hpp"

#include "prompt_library/numbers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace palisor::prompt_library {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The built-in remainder takes the sign of the value, so -1 by 60 gives -1 and is lifted to 59.
// The divisor must be positive.
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  const std::int64_t r = value % divisor;
  return r < 0 ? r + divisor : r;
}

// Built-in division rounds towards zero; this one rounds down, so -1 by 60 gives -1. It must pair
// with floor_mod for times before midnight to come out right.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t q = value / divisor;
  return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// Gives at least one piece, and keeps empty ones: "5:" gives "5" and "". The pieces are views into
// the text and live no longer than it does.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Digits only after an optional sign; the sign "-" only where `allow_minus`.
template <class T>
std::optional<T> read_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would itself accept a minus, so this check is what rejects a second sign as in
  // "+-5".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read with the sign attached so that the smallest int64 reads too.
  std::string digits = negative ? "-" : "";
  digits += text;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for T ends here, as from_chars reports it as out of range.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

ClockTime format_clock_time(std::int64_t base, std::int64_t offset, bool minutes_only) {
  const std::int64_t t = saturating_add(base, offset);
  const std::int64_t seconds = floor_mod(t, 60);
  // For t = -90 the seconds are 30 and the minute is floor_div -2, wrapped to 1438, so the time is
  // 11:58:30 PM.
  const std::int64_t minute_of_day = floor_mod(floor_div(t, 60), 1440);
  const std::int64_t hour = minute_of_day / 60;
  const std::int64_t minute = minute_of_day % 60;
  // Hours 0 and 12 both show as 12.
  const std::int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
  ClockTime out;
  out.clock = (minutes_only || seconds == 0) ? fmt::format("{}:{:02}", hour12, minute)
                                             : fmt::format("{}:{:02}:{:02}", hour12, minute, seconds);
  out.day_half = minute_of_day < 720 ? "AM" : "PM";
  return out;
}

std::string format_clock_range(std::int64_t base, std::int64_t start, std::int64_t end, bool minutes_only) {
  const ClockTime from = format_clock_time(base, start, minutes_only);
  const ClockTime to = format_clock_time(base, end, minutes_only);
  // Only the day halves are compared, so a range that runs into the next day can still share one.
  if (from.day_half == to.day_half) return fmt::format("({} to {} {})", from.clock, to.clock, to.day_half);
  return fmt::format("({} {} to {} {})", from.clock, from.day_half, to.clock, to.day_half);
}

std::optional<std::int64_t> parse_clock_seconds(std::string_view text) {
  const auto pieces = split(text, ':');
  if (pieces.size() < 2) return std::nullopt;
  const auto hours = read_decimal<std::int64_t>(pieces[0], true);
  const auto minutes = read_decimal<std::int64_t>(pieces[1], true);
  const auto seconds = pieces.size() >= 3 ? read_decimal<std::int64_t>(pieces[2], true) : std::optional<std::int64_t>(0);
  if (!hours || !minutes || !seconds) return std::nullopt;
  std::int64_t minute_part = 0;
  // The hour 12 counts as 0, so "12:30" gives 1800. Minutes and seconds are not held below 60:
  // "1:90" gives 3600 + 5400 = 9000.
  std::int64_t total = floor_mod(*hours, 12) * 3600;
  if (__builtin_mul_overflow(*minutes, std::int64_t{60}, &minute_part) ||
      __builtin_add_overflow(total, minute_part, &total) || __builtin_add_overflow(total, *seconds, &total)) {
    return std::nullopt;
  }
  return total;
}

std::string format_month_date(std::string_view date) {
  const auto pieces = split(date, '-');
  if (pieces.size() != 3) return std::string(date);
  const auto month = read_decimal<std::uint64_t>(pieces[1], false);
  std::string_view day = pieces[2];
  // Strips leading zeros, "05" to "5". For a day of zeros alone the search gives npos, which min
  // cuts to the size, leaving an empty day that the next check rejects.
  day.remove_prefix(std::min(day.find_first_not_of('0'), day.size()));
  if (!month || *month < 1 || *month > 12 || day.empty()) return std::string(date);
  return fmt::format("{} {}, {}", kMonthNames[*month - 1], day, pieces[0]);
}

std::string format_month_date_short(std::string_view date) {
  const auto pieces = split(date, '-');
  if (pieces.size() != 3) return std::string(date);
  std::uint64_t month = read_decimal<std::uint64_t>(pieces[1], false).value_or(0);
  // An unreadable month arrives here as 0 too. Both clamps keep the table index below within 0 to
  // 11.
  if (month == 0) month = 1;
  if (month > 12) month = 12;
  const std::uint32_t day = read_decimal<std::uint32_t>(pieces[2], false).value_or(1);
  return fmt::format("{} {}", kMonthNames[month - 1], day);
}

}  // namespace palisor::prompt_library

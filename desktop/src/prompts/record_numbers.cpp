// Number reading with std::from_chars and writing with std::to_chars, never locale-dependent.
#include "prompts/record_numbers.hpp"

#include "prompts/validation_patterns.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace palisor::prompts {
namespace {

// An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::optional<double> entry_offset(const ai_inputs::NarrativeEntryForValidation& entry) {
  if (!entry.elapsed) return std::nullopt;
  return entry.wall_sec ? *entry.wall_sec : *entry.elapsed;
}

std::int64_t whole_seconds(double seconds) {
  // Not-a-number compares false with both limits below and would reach the cast, so it is taken
  // out first.
  if (std::isnan(seconds)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence >= and
  // not >. The lower limit, -2^63, is exact and does fit.
  if (seconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

std::string elapsed_stamp(double seconds) {
  std::uint64_t whole = 0;
  // The literal rounds to 2^64, one past the largest value the cast can take. Negative values and
  // not-a-number fail both comparisons and leave whole at 0.
  if (seconds >= 18446744073709551615.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {
    whole = static_cast<std::uint64_t>(seconds);
  }
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

Checked<std::vector<NumberMatch>> number_matches(std::string_view text) {
  auto matches = patterns::number().find_all(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<NumberMatch> numbers;
  numbers.reserve(matches->size());
  for (const PatternMatch& match : *matches) {
    const std::string_view digits = match.group(text, 0);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole match has to be used up: a non-ASCII digit stops from_chars early, so end falls
    // short, and a number too large for a double sets error. Either way the match is dropped and
    // the rest are still read.
    if (error == std::errc() && end == digits.data() + digits.size()) numbers.push_back({match.begin, match.end, value});
  }
  return numbers;
}

Checked<std::vector<double>> numbers_in_text(std::string_view text) {
  auto matches = number_matches(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<double> numbers;
  numbers.reserve(matches->size());
  for (const NumberMatch& match : *matches) numbers.push_back(match.value);
  return numbers;
}

void add_text_numbers(std::string_view text, NumberTexts& texts) {
  auto numbers = number_matches(text);
  if (!numbers) return;
  // Going through the value makes spellings equal: "3", "3.0" and "03" all enter the set as "3".
  for (const NumberMatch& number : *numbers) texts.insert(format_number(number.value));
}

NumberTexts collect_record_numbers(std::optional<double> elapsed_sec,
                                   const std::optional<ai_inputs::NarrativeStatsForValidation>& stats,
                                   std::string_view text, std::optional<std::string_view> second_text) {
  NumberTexts texts;
  if (elapsed_sec) {
    const double seconds = *elapsed_sec;
    const double minutes = seconds / 60;
    // 150 seconds give 150, 2.5, 2, 3 and 3, so the set gains "150", "2.5", "2" and "3"; the
    // repeat is absorbed.
    for (double value : {seconds, minutes, std::floor(minutes), std::round(minutes), std::ceil(minutes)}) {
      texts.insert(format_number(value));
    }
  }
  if (stats) {
    if (stats->total_entries) texts.insert(format_number(static_cast<double>(*stats->total_entries)));
    if (stats->tag_counts) {
      for (const auto& [tag, count] : *stats->tag_counts) texts.insert(format_number(static_cast<double>(count)));
    }
  }
  add_text_numbers(text, texts);
  if (second_text) add_text_numbers(*second_text, texts);
  return texts;
}

void add_entry_clock_times(const std::vector<ai_inputs::NarrativeEntryForValidation>& entries,
                           std::int64_t session_start_sec, NumberTexts& texts) {
  for (const auto& entry : entries) {
    if (const auto offset = entry_offset(entry)) {
      // whole_seconds can return either 64-bit limit, so a plain sum could overflow. With a start
      // of 32400 and an offset of 330.9, the sum is 32730 and the text is "9:05".
      texts.insert(format_clock_time(saturating_add(session_start_sec, whole_seconds(*offset))));
    }
  }
}

std::string format_number(double value) {
  // The magnitude bound keeps the cast within long long and also sends the infinities, which equal
  // their own truncation, on to the checks below. Not-a-number fails the first comparison.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[1100];  // the longest fixed form of a double (about 330 characters) fits
  // With no precision given, the fixed format writes the fewest digits that read back as the same
  // double.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "NaN";  // cannot happen with this buffer
  return std::string(buffer, end);
}

std::string format_clock_time(std::int64_t seconds) {
  std::int64_t minutes = seconds / 60;
  // Division cuts toward zero, so -30 gives minute 0 with remainder -30; the step down makes it
  // -1, which wraps to 1439 and reads "11:59".
  if (seconds % 60 < 0) --minutes;  // floor division
  // Drops whole days: 90000 seconds are 1500 minutes, which become 60 and read "1:00". The
  // remainder keeps the sign, so a negative one is lifted by a day.
  minutes %= 1440;
  if (minutes < 0) minutes += 1440;
  std::int64_t hour = minutes / 60;
  if (hour >= 12) hour -= 12;
  if (hour == 0) hour = 12;
  const std::int64_t minute = minutes % 60;
  return std::to_string(hour) + (minute < 10 ? ":0" : ":") + std::to_string(minute);
}

Checked<std::vector<ClockPlace>> clock_places(std::string_view text) {
  auto matches = patterns::bounded_clock().find_all(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<ClockPlace> places;
  places.reserve(matches->size());
  for (const PatternMatch& match : *matches) places.push_back({match.groups[0].first, match.groups[0].second});
  return places;
}

std::unordered_set<std::string> clock_texts(std::string_view text) {
  std::unordered_set<std::string> texts;
  if (auto places = clock_places(text)) {
    // Texts are kept as written, so "09:05" and "9:05" are two members; format_clock_time writes
    // the hour without a leading zero.
    for (const ClockPlace& place : *places) texts.emplace(text.substr(place.begin, place.end - place.begin));
  }
  return texts;
}

}  // namespace palisor::prompts

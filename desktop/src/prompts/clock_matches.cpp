// The clock pattern's matches filtered in code: a leftmost, non-overlapping scan continues after
// every match whether it is kept or not, which is the "search goes on after it" rule (a lookahead
// would backtrack into "9:05" of "9:05:405").
#include "prompts/clock_matches.hpp"

#include "prompts/record_numbers.hpp"
#include "prompts/validation_patterns.hpp"

#include <charconv>
#include <cstdint>

namespace palisor::prompts {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The ASCII decimal value of `text`, or none (a digit outside ASCII).
std::optional<std::int64_t> read_part(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Checked<std::vector<ClockMatch>> clock_matches(std::string_view text) {
  auto found = patterns::clock_time().find_all(text);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<ClockMatch> matches;
  for (const PatternMatch& match : *found) {
    if (match.end < text.size() && is_ascii_digit(text[match.end])) continue;
    matches.push_back({match.begin, match.end});
  }
  return matches;
}

void collect_clock_times(std::string_view text, bool minute_forms, std::unordered_set<std::string>& clocks) {
  auto matches = clock_matches(text);
  if (!matches) return;
  for (const ClockMatch& match : *matches) {
    const std::string_view clock = text.substr(match.begin, match.end - match.begin);
    clocks.emplace(clock);
    const std::size_t first = clock.find(':');
    const std::size_t second = clock.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    clocks.emplace(clock.substr(0, second));
    if (!minute_forms) continue;
    const auto hour = read_part(clock.substr(0, first));
    const auto minute = read_part(clock.substr(first + 1, second - first - 1));
    const auto seconds = read_part(clock.substr(second + 1));
    if (!hour || !minute || !seconds || *hour < 1 || *hour > 12) continue;
    clocks.insert(format_clock_time(*hour * 3600 + *minute * 60 + *seconds + 30));
  }
}

}  // namespace palisor::prompts

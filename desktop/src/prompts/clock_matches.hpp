// Clock references as the prose check reads them: matches of the clock pattern (h:mm or h:mm:ss
// after a word boundary) that no ASCII digit follows. A match with a digit after it is passed
// over and the search goes on after it, so "10:305" and "9:05:405" hold no clock reference.
// Pure functions, safe from any thread.
#pragma once

#include "prompts/pattern.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace palisor::prompts {

// One clock reference as byte offsets into the text.
struct ClockMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const ClockMatch&) const = default;
};

// Every clock reference of the text, leftmost first.
Checked<std::vector<ClockMatch>> clock_matches(std::string_view text);

// Adds the clock texts a record text backs to `clocks`: every reference as written; for one with
// seconds also its hours and minutes as written ("9:05" of "9:05:40"); and with `minute_forms`,
// for one with seconds and an hour of 1 to 12, the time rounded to the nearest minute on the
// 12-hour dial ("9:06" of "9:05:40"). A text the pattern cannot finish on adds nothing.
void collect_clock_times(std::string_view text, bool minute_forms, std::unordered_set<std::string>& clocks);

}  // namespace palisor::prompts

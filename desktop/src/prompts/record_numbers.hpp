// Numbers and clock times that a check accepts from the observation record, and the number and
// clock formatting both rest on: a number in the model's text counts as present in the record
// when its formatted text is a member of the record's set. Pure functions, safe from any thread.
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "prompts/pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace palisor::prompts {

using NumberTexts = std::unordered_set<std::string>;

// One number of a text: its byte offsets and its value.
struct NumberMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  double value = 0;
};

// Every number of the text in text order (digits, an optional point, more digits), read as a
// double; a match that does not read as one (digits outside ASCII) is passed over.
Checked<std::vector<NumberMatch>> number_matches(std::string_view text);

// The values of number_matches.
Checked<std::vector<double>> numbers_in_text(std::string_view text);

// Adds the format_number text of every number of the text; a text whose numbers cannot be read
// (the match limit) adds none.
void add_text_numbers(std::string_view text, NumberTexts& texts);

// The number texts the record allows: the elapsed seconds and the minutes they make (exact,
// floor, rounded half away from zero, ceiling), the entry total and tag counts, and the numbers
// of the two texts. A text whose numbers cannot be read (the match limit) adds none.
NumberTexts collect_record_numbers(std::optional<double> elapsed_sec,
                                   const std::optional<ai_inputs::NarrativeStatsForValidation>& stats,
                                   std::string_view text, std::optional<std::string_view> second_text);

// Adds the clock time (format_clock_time) of every timed entry: the session start plus the
// entry's wall offset, else its elapsed offset, in whole seconds toward zero.
void add_entry_clock_times(const std::vector<ai_inputs::NarrativeEntryForValidation>& entries,
                           std::int64_t session_start_sec, NumberTexts& texts);

// An entry's offset from the session start: its wall offset when it has an elapsed offset and a
// wall offset, its elapsed offset when it has only that, none without an elapsed offset.
std::optional<double> entry_offset(const ai_inputs::NarrativeEntryForValidation& entry);

// Seconds cut toward zero into the signed 64-bit range (not-a-number as 0), so that no value of
// the input reaches an undefined conversion.
std::int64_t whole_seconds(double seconds);

// "m:ss" of whole seconds toward zero (negative and not-a-number as 0), minutes not wrapped at
// 60: "12:05" for 725.
std::string elapsed_stamp(double seconds);

// A whole number below 1e15 in magnitude as a plain integer ("12", "-3"; -0 gives "0"); any
// other value as the shortest decimal that reads back the same, never in exponent form
// ("2.5", "1000000000000000"; "inf", "-inf", "NaN").
std::string format_number(double value);

// The 12-hour clock time of a count of seconds, without AM or PM: "12:00" for 0, "1:05" for
// both 01:05 and 13:05, "11:59" for -60.
std::string format_clock_time(std::int64_t seconds);

// One place of a clock text "h:mm" or "hh:mm" with no decimal digit right before or after it
// (decimal digits as the patterns read them: any Unicode decimal digit), as byte offsets.
struct ClockPlace {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every such place, leftmost first; places may overlap ("1:23" and "23:45" in "1:23:45").
Checked<std::vector<ClockPlace>> clock_places(std::string_view text);

// The clock texts of those places, each once; a text the pattern cannot finish on holds none.
std::unordered_set<std::string> clock_texts(std::string_view text);

}  // namespace palisor::prompts

// The record is gathered once into three hash sets (known numbers, entry clock times, recorded
// clock texts) plus the entries' elapsed stamps; each sentence then takes one scan per pattern
// and one lookup per match.
#include "prompts/validate_prose.hpp"

#include "prompt_library/activity_segments.hpp"
#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/numbers.hpp"
#include "prompts/clock_matches.hpp"
#include "prompts/prose_sentences.hpp"
#include "prompts/record_numbers.hpp"
#include "prompts/rewrites.hpp"
#include "prompts/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace palisor::prompts {
namespace {

using ai_inputs::ValidateProseInput;
using ClockTexts = std::unordered_set<std::string>;

// Twelve hours in seconds: the amount PM adds to a clock reading, and the step between the
// candidate starts in observation_start.
constexpr std::int64_t kHalfDay = 43200;

std::int64_t add_clamped(std::int64_t a, std::int64_t b) { return prompt_library::saturating_add(a, b); }

// The result stops at the 64-bit limit it would pass. Overflow needs operands of opposite sign, so
// the sign of b alone tells the side: taking away a negative can only run past the maximum.
std::int64_t subtract_clamped(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// On overflow the signs of the factors pick the limit: unlike signs give the minimum, like signs
// the maximum.
std::int64_t multiply_clamped(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Rounds toward minus infinity, where C++ division rounds toward zero: -21600 by 43200 gives -1,
// not 0. The correction holds for a positive divisor only.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t q = value / divisor;
  return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// The first two white-space separated words of the text (fewer when it has fewer).
std::vector<std::string> first_words(std::string_view text) {
  const std::string collapsed = collapse_white_space(text);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < collapsed.size() && words.size() < 2) {
    // The last word has no space after it; `at` then jumps to the end of the text, which ends the
    // loop.
    const std::size_t space = collapsed.find(' ', at);
    words.push_back(collapsed.substr(at, space == std::string::npos ? std::string::npos : space - at));
    at = space == std::string::npos ? collapsed.size() : space + 1;
  }
  return words;
}

// Everything the record backs, as texts to look up. It is filled once per call and only read while
// the sentences are checked.
struct Record {
  NumberTexts numbers;
  ClockTexts entry_clocks;     // H
  ClockTexts recorded_clocks;  // C
  ClockTexts elapsed_stamps;   // of the timed entries
};

// Collects from each source in turn. Entry clock times and activity segments need the observation
// start, so without one they add nothing; the other sources still count.
Record gather_record(const ValidateProseInput& input) {
  const std::string_view notes = input.session_notes ? std::string_view(*input.session_notes) : std::string_view();
  std::optional<std::string_view> date;
  if (input.observation_date) date = *input.observation_date;
  Record record{collect_record_numbers(input.resolved_elapsed_sec, input.narrative_stats, notes, date), {}, {}, {}};

  // A missing observation time is read as an empty text, which has no " to " and so gives no
  // start.
  const std::optional<std::int64_t> start =
      observation_start(input.observation_time.value_or(std::string()), input.resolved_elapsed_sec);
  // A missing entry list is treated as an empty one; the static vector gives the reference below
  // something to bind to that outlives this call.
  static const std::vector<ai_inputs::NarrativeEntryForValidation> no_entries;
  const auto& entries = input.narrative_entries ? *input.narrative_entries : no_entries;

  for (const auto& entry : entries) {
    add_text_numbers(entry.text, record.numbers);
    if (const auto offset = entry_offset(entry)) record.elapsed_stamps.insert(elapsed_stamp(*offset));
  }
  if (start) add_entry_clock_times(entries, *start, record.entry_clocks);

  for (const auto& entry : entries) collect_clock_times(entry.text, true, record.recorded_clocks);
  if (input.session_notes) collect_clock_times(*input.session_notes, true, record.recorded_clocks);
  if (input.observation_time) collect_clock_times(*input.observation_time, false, record.recorded_clocks);
  // Segments hold offsets that only the start turns into clock times. Without a start the whole
  // block is skipped, so the numbers and clock times in the segment labels are not collected
  // either.
  if (start) {
    const std::int64_t clock_start = *start;
    for (const auto& segment : prompt_library::activity_segments(input.activity_log, input.activity_set)) {
      collect_clock_times(
          prompt_library::format_clock_range(clock_start, segment.start_wall_sec, segment.end_wall_sec, false), false,
          record.recorded_clocks);
      collect_clock_times(segment.label, true, record.recorded_clocks);
      add_text_numbers(segment.label, record.numbers);
    }
  }
  return record;
}

std::string unchecked(const PatternFailure& failure) {
  return "Prose could not be checked against the record (" + failure.text + ")";
}

// The flags of one sentence, appended to `flags`.
std::expected<void, std::string> check_sentence(std::string_view sentence, std::size_t index, const Record& record,
                                                std::vector<ProseFlag>& flags) {
  // Clock times are handled before numbers because each match is blanked out of the copy that the
  // number scan reads.
  auto clocks = clock_matches(sentence);
  if (!clocks) return std::unexpected(unchecked(clocks.error()));
  std::string masked(sentence);
  for (const ClockMatch& match : *clocks) {
    // Each clock time is overwritten with as many spaces as it has bytes. This keeps "9:05" from
    // being read as the numbers 9 and 05, and keeps positions in `masked` equal to those in
    // `sentence`.
    masked.replace(match.begin, match.end - match.begin, match.end - match.begin, ' ');
    const std::string clock(sentence.substr(match.begin, match.end - match.begin));
    std::string reason;
    // Two colons mean h:mm:ss. This comes before the lookups, so such a time is flagged even when
    // the record contains the same text.
    if (std::count(clock.begin(), clock.end(), ':') == 2) {
      reason = fmt::format("Clock time {} includes seconds; give clock times to the minute", clock);
    } else if (record.entry_clocks.contains(clock) || record.recorded_clocks.contains(clock)) {
      continue;
    } else if (record.elapsed_stamps.contains(clock)) {
      // Reached only when no entry clock or recorded clock has this text: a text that is both a
      // clock time and an elapsed stamp passes as a clock time.
      reason = fmt::format("Elapsed-time stamp {}; give the clock time to the minute or an order word", clock);
    } else {
      reason = fmt::format("Clock reference {} does not match any entry's timestamp", clock);
    }
    flags.push_back({index, clock, "clock", std::move(reason)});
  }
  auto numbers = number_matches(masked);
  if (!numbers) return std::unexpected(unchecked(numbers.error()));
  for (const NumberMatch& number : *numbers) {
    // The lookup uses the formatted value, not the spelling in the prose; the flag's span keeps
    // the spelling, cut from the unmasked sentence.
    std::string key = format_number(number.value);
    if (record.numbers.contains(key)) continue;
    flags.push_back({index, std::string(sentence.substr(number.begin, number.end - number.begin)), "number",
                     fmt::format("Number {} not found in the observation record", key)});
  }
  return {};
}

}  // namespace

// A start with its own AM or PM is taken as it stands. Otherwise the end and the observed seconds
// choose the half-day: "11:45 to 1:15 PM" with 5400 seconds gives 42300, which is 11:45 in the
// morning although the end is PM.
std::optional<std::int64_t> observation_start(std::string_view observation_time,
                                              std::optional<double> resolved_elapsed_sec) {
  const std::size_t to = observation_time.find(" to ");
  if (to == std::string_view::npos) return std::nullopt;
  const auto end_words = first_words(observation_time.substr(to + 4));
  // The marker must be the second word after " to " and in capitals; any other form gives no
  // start.
  if (end_words.size() < 2 || (end_words[1] != "AM" && end_words[1] != "PM")) return std::nullopt;
  const auto end_clock = prompt_library::parse_clock_minutes(end_words[0]);
  if (!end_clock) return std::nullopt;
  const std::int64_t end = add_clamped(*end_clock, end_words[1] == "PM" ? kHalfDay : 0);

  const auto start_words = first_words(observation_time.substr(0, to));
  if (start_words.empty()) return std::nullopt;
  const auto start_clock = prompt_library::parse_clock_minutes(start_words[0]);
  if (!start_clock) return std::nullopt;
  const std::int64_t s = *start_clock;
  // Any other second word is ignored, and the start is placed by the calculation below.
  if (start_words.size() > 1 && start_words[1] == "AM") return s;
  if (start_words.size() > 1 && start_words[1] == "PM") return add_clamped(s, kHalfDay);
  // The half-day nearest to the end minus the observed time; the arithmetic clamps at the 64-bit
  // limits, so absurd clock texts or elapsed seconds give a far-off start, never a wrapped one.
  const std::int64_t elapsed = resolved_elapsed_sec ? whole_seconds(*resolved_elapsed_sec) : 0;
  // Adding half of a half-day turns the floor division below into rounding to the nearest one.
  // Missing elapsed seconds count as 0, which places the start nearest to the end itself.
  const std::int64_t offset = subtract_clamped(subtract_clamped(add_clamped(end, kHalfDay / 2), elapsed), s);
  // The start can be negative when the observation crosses midnight: "11:45 to 1:15 AM" with 5400
  // seconds has offset -21600, so one half-day is taken from 42300, giving -900, a quarter of an
  // hour before midnight.
  return add_clamped(s, multiply_clamped(kHalfDay, floor_div(offset, kHalfDay)));
}

// The first sentence that cannot be checked ends the run, and the flags found so far are discarded
// with the result.
std::expected<ProseValidationResult, std::string> validate_prose(ai_inputs::ValidateProseInput input) {
  const Record record = gather_record(input);
  ProseValidationResult result;
  const std::vector<std::string_view> sentences = split_sentences(input.prose);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (auto checked = check_sentence(sentences[i], i, record, result.flags); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // The sentences are views into the prose, so it may be moved out only after the loop has
  // finished with them.
  result.prose = std::move(input.prose);
  return result;
}

// Sentence indexes count from 0, and every flag gets the same severity, whatever its kind.
OrderedJson prose_validation_json(const ProseValidationResult& result) {
  OrderedJson out = OrderedJson::object();
  out["prose"] = result.prose;
  OrderedJson flags = OrderedJson::array();
  for (const ProseFlag& flag : result.flags) {
    OrderedJson entry = OrderedJson::object();
    entry["sentenceIndex"] = flag.sentence_index;
    entry["span"] = flag.span;
    entry["class"] = flag.kind;
    entry["severity"] = "block";
    entry["reason"] = flag.reason;
    flags.push_back(std::move(entry));
  }
  out["flags"] = std::move(flags);
  write_rewrites(out, {});
  return out;
}

}  // namespace palisor::prompts

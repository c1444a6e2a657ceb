/*
 * Builds the display texts for dates, phases and digests. Dates go through the month-name
 * formatters, whose habit of returning unreadable text unchanged is used here to detect sides that
 * are not dates. The functions share no state and return new strings, so the results do not depend
 * on the arguments staying alive.
 */
#include "prompt_library/cross_session_summary/cross_session_labels.hpp"

#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::prompt_library::cross_session_summary {
namespace {

// The year of an ISO date: the text before its first "-", or all of it.
std::string_view year_of(std::string_view date) { return date.substr(0, date.find('-')); }

// The slash is what tells pronouns from an ordinary remark: "he/him" passes, while "absent" and
// "he / him" with blanks do not.
bool is_pronoun_set(std::string_view inner) {
  if (inner.empty() || inner.find('/') == std::string_view::npos) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string date_range_label(const std::optional<std::string>& date_range) {
  const std::string_view range = date_range ? std::string_view(*date_range) : std::string_view();
  constexpr std::string_view kTo = " to ";
  const auto to = range.find(kTo);
  if (to == std::string_view::npos) return range.empty() ? std::string() : format_month_date(range);

  const std::string_view left = trim_white_space(range.substr(0, to));
  const std::string_view right = trim_white_space(range.substr(to + kTo.size()));
  const std::string from = format_month_date(left);
  const std::string until = format_month_date(right);
  // A formatted date differs from its input, so an equal text means the side could not be read;
  // the range is then given back whole rather than half converted.
  if (from == left || until == right) return std::string(range);

  // The last ", " stands before the year, so "March 5, 2024" is cut to "March 5" when both sides
  // share the year.
  const auto comma = from.rfind(", ");
  if (year_of(left) == year_of(right) && comma != std::string::npos) {
    return fmt::format("{} to {}", std::string_view(from).substr(0, comma), until);
  }
  return fmt::format("{} to {}", from, until);
}

std::string strip_name_pronouns(std::string_view digest, std::string_view student_name) {
  const std::string_view name = trim_white_space(student_name);
  if (name.empty()) return std::string(digest);

  // Holding the name, a blank and the bracket together means that brackets elsewhere in the digest
  // are not touched.
  const std::string needle = std::string(name) + " (";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = digest.find(needle, at);
    if (found == std::string_view::npos) break;
    const std::size_t inner_begin = found + needle.size();
    const auto close = digest.find(')', inner_begin);
    if (close != std::string_view::npos && is_pronoun_set(digest.substr(inner_begin, close - inner_begin))) {
      out.append(digest.substr(at, found - at)).append(name);
      // Reading goes on after the closing bracket, so "Sam (he/him) ran" becomes "Sam ran".
      at = close + 1;
    } else {
      // The brackets hold something else, so the text is copied up to and including the opening
      // one. Moving past it keeps the same match from being found again.
      out.append(digest.substr(at, inner_begin - at));
      at = inner_begin;
    }
  }
  out.append(digest.substr(at));
  return out;
}

std::string phase_label(const ai_inputs::PhaseStatInput& phase, std::size_t position, std::uint64_t sessions) {
  // Empty dates count as absent, and one missing end is enough to fall back to the numbered label.
  if (filled(phase.start_date) && filled(phase.end_date)) {
    if (*phase.start_date == *phase.end_date) {
      return fmt::format("{} ({} session{})", format_month_date_short(*phase.start_date), sessions,
                         sessions == 1 ? "" : "s");
    }
    return fmt::format("{}\u2013{} ({} sessions)", format_month_date_short(*phase.start_date),
                       format_month_date_short(*phase.end_date), sessions);
  }
  return fmt::format("Observation Period {} ({} sessions)", position, sessions);
}

}  // namespace palisor::prompt_library::cross_session_summary

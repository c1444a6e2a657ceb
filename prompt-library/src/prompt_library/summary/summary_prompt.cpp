/*
 * Rewrites the observation block inside a working text into the tagged sections of the summary
 * prompt. render_summary_prompt cuts the block out, a Reshaper walks its lines once, and the
 * result is put back, decoded and checked for leftover interval numbers. Each section handler
 * reads on from a shared cursor to its closing line and appends to a shared output list. The
 * context section has to come first, because it sets the clock by which later sections place notes
 * in time. The session input is read alongside the text, with entries paired to lines by position,
 * and failures are returned as messages.
 */
#include "prompt_library/summary/summary_prompt.hpp"

#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/summary/summary_sections.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace palisor::prompt_library::summary {
namespace {

// These notes are emitted as they stand directly below a section's opening tag; the two leading
// spaces give them the indent of the section body.
constexpr std::string_view kTimelineNote = "  Reference for locating events in time, not an outline for the summary.";
constexpr std::string_view kFiguresNote =
    "  Rates by activity for behaviors whose rate varied across activities. Activities too short to rate are left out.";
constexpr std::string_view kAbcNote =
    "  An entry that names more than one behavior records them as happening together, with one antecedent and one "
    "consequence. Separate entries are separate incidents, even at the same time.";
constexpr std::string_view kNarrativeNote =
    "  The observer's shorthand, written during the session. \"I\" in an entry is the observer, not the teacher or "
    "other staff. Remarks about what the observer is watching for are notes to self.";
constexpr std::string_view kSessionNotesNote =
    "  The observer's untimed notes on the session, in no order: the setting, staff, and activities, how the student "
    "did across the session, and sometimes events also in the observed notes. \"I\" in these notes is the observer.";
constexpr std::string_view kAnecdotalSessionNotesNote =
    "  The observer's untimed notes on the session, in no order: the setting, staff, and activities, how the student "
    "did across the session, and sometimes events also in the entries. \"I\" in these notes is the observer.";
constexpr std::string_view kNotesNote =
    "  The observer's shorthand, written during the session. \"I\" in a note is the observer, not the teacher or "
    "other staff. Remarks about what the observer is watching for are notes to self.";
// Used when the merged lines contain recorded episodes. The quoted "-- Event at" must agree with
// the prefix that observed_notes tests for.
constexpr std::string_view kNotesNoteWithEpisodes =
    "  The observer's shorthand, written during the session. \"I\" in a note is the observer, not the teacher or "
    "other staff. Remarks about what the observer is watching for are notes to self. Lines that begin \"-- Event "
    "at\" are the recorded episodes and their lengths, not notes.";

// Twelve hours in seconds, the distance between the AM and PM readings of one clock time.
constexpr std::int64_t kHalfDay = 43'200;

template <class T>
std::span<const T> items(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>{};
}

// Depends on trim_white_space returning a view into the same characters, so that the pointer
// difference is the number of leading bytes. Text of white space alone returns early, before that
// subtraction.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Keeps the leading white space: for "  ab " the trimmed part starts at 2 and is 2 long, so the
// first 4 characters remain.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Searches the old text while building a new one, so inserted text is not searched again in the
// same pass. The searched text must not be empty: the scan advances by its length and would stand
// still.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at);
  text = std::move(out);
}

// Each reference in its own pass over the result of the one before, "&amp;" last.
void decode_references(std::string& text) {
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  // Coming last keeps text that was escaped twice from being decoded twice: "&amp;lt;" ends as
  // "&lt;", whereas decoding the ampersand first would go on to "<".
  replace_all(text, "&amp;", "&");
}

// Looks for "(interval " followed by a digit. "(interval 7" matches, while "(interval length)"
// does not and the search goes on behind it.
bool holds_interval_label(std::string_view text) {
  for (std::size_t at = text.find("(interval "); at != std::string_view::npos; at = text.find("(interval ", at + 1)) {
    const std::size_t next = at + 10;
    if (next < text.size() && text[next] >= '0' && text[next] <= '9') return true;
  }
  return false;
}

// Integer division truncates towards zero, so a negative value with a remainder needs one less: -1
// over 43200 gives -1 here, not 0. The divisor must be positive, as only the sign of the first
// operand is looked at.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Rounded half to even, the rule of the per-activity figures.
std::int64_t round_half_even(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  double result = floor;
  // A tie moves up only from an odd floor, so 12.5 stays 12 and 13.5 becomes 14.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0)) result = floor + 1.0;
  return truncate_to_i64(result);
}


// One pass over one block. It holds a reference to the input and views into the body, so both must
// outlive it and stay unchanged during run(). It is good for one run, since the cursor ends at the
// last line and the output is moved out.
class Reshaper {
 public:
  Reshaper(const ai_inputs::SummaryPromptInput& input, std::string_view body) : input_(input) {
    // Splits at line feeds and keeps the piece after the last one. A body ending in a line break
    // therefore yields a final empty line, which run() skips.
    for (std::size_t at = 0;;) {
      const std::size_t br = body.find('\n', at);
      lines_.push_back(body.substr(at, br == std::string_view::npos ? std::string_view::npos : br - at));
      if (br == std::string_view::npos) break;
      at = br + 1;
    }
    const std::string_view method = input.config.method;
    anecdotal_ = method == "ANECDOTAL";
    const bool lacks = lacks_qualitative_entries(input);
    // Segments stay empty when the qualitative entries are lacking, and that alone suppresses the
    // activity timeline, the per-activity figures and the merging of duration episodes.
    if (!lacks) segments_ = session_activity_segments(input);
    if (is_interval_method(method) && !lacks) {
      double largest = 0.0;
      for (const auto& row : activity_rate_spread(input, segments_)) {
        // A spread that is not a number is left out of the maximum. The figures are wanted from a
        // largest spread of 15.0 upwards, so 14.9 gives none.
        if (!std::isnan(row.spread)) largest = std::max(largest, row.spread);
      }
      figures_wanted_ = largest >= 15.0;
    }
    // When set, the episodes are merged into the observed notes and entries_section drops the
    // separate duration events, so they are not listed twice. It needs log entries, because
    // without them there is no notes section to merge into.
    duration_timeline_ = method == "DURATION" && input.log_entries && !input.log_entries->empty() && !segments_.empty();
    const auto length = input.frame_duration_sec ? input.frame_duration_sec : input.duration;
    // Six hours less the session length, used by session_clock to choose the half of the day: a
    // length of 1800 gives 19800. The frame length takes precedence over the plain duration. The
    // clamp keeps the negation from overflowing at the smallest 64-bit value.
    window_ = length ? saturating_add(21'600, -std::max(truncate_to_i64(*length), -INT64_MAX)) : 21'600;
  }

  // Dispatches on the opening line of each section; the cursor already stands behind that line
  // when a handler starts. Blank lines between sections are skipped, and an unknown line stops the
  // run with a message, so a new line shape in the block needs a branch here.
  std::expected<std::vector<std::string>, std::string> run() {
    while (next_ < lines_.size()) {
      const std::string_view raw = lines_[next_++];
      const std::string_view line = trim_white_space(raw);
      std::optional<std::string> fault;
      if (line.empty()) continue;
      if (line == "<behaviors>") {
        behaviors();
      } else if (line == "<context>") {
        fault = context();
      } else if (line.starts_with("<abc_entries")) {
        // Matched by prefix because the opening tag carries a count.
        abc_entries();
      } else if (line.starts_with("<session_notes>")) {
        session_notes(line);
      } else if (line == "<observed_behaviors>") {
        fault = observed_notes();
      } else if (line.starts_with("<narrative_entries")) {
        fault = entries_section("narrative_entries");
      } else if (line.starts_with("<duration_events")) {
        fault = entries_section("duration_events");
      } else {
        fault = fmt::format("unrecognized observation line: {}", raw);
      }
      if (fault) return std::unexpected(std::move(*fault));
    }
    return std::move(out_);
  }

  // The block labels kept from the working text, where an interval number must not survive.
  const std::vector<std::string>& label_lines() const { return label_lines_; }

 private:
  // The trimmed lines up to the closing line (consumed); the end of the body closes a section
  // whose closing line is missing.
  std::vector<std::string_view> section_lines(std::string_view closing) {
    std::vector<std::string_view> kept;
    while (next_ < lines_.size()) {
      const std::string_view line = trim_white_space(lines_[next_++]);
      if (line == closing) break;
      kept.push_back(line);
    }
    return kept;
  }

  void emit(std::string line) { out_.push_back(std::move(line)); }
  void emit_all(std::vector<std::string> lines) {
    for (auto& line : lines) out_.push_back(std::move(line));
  }

  // Takes the Student line out as its own element and keeps the others as the observation frame.
  // It returns a message when the Student line is missing, or when there are activity segments but
  // no clock to place them.
  std::optional<std::string> context() {
    std::optional<std::string> label;
    std::vector<std::string> context_lines;
    for (const std::string_view line : section_lines("</context>")) {
      if (line.starts_with("Student: ")) {
        label = student_first_name(line.substr(9));
        continue;
      }
      std::string kept(line);
      // Shortens the method wording that the block printed.
      replace_all(kept, "frequency/event recording", "frequency recording");
      context_lines.push_back("  " + kept);
    }
    if (!label) return std::string("no Student line in <context>");
    // Must be set before the timeline below and before the note sections that follow, which fall
    // back to plain bullets without it.
    clock_ = session_clock(context_lines);
    emit(fmt::format("<student_first_name>{}</student_first_name>", *label));
    emit("");
    emit("<observation_frame>");
    for (const auto& line : context_lines) {
      // Anecdotal sessions show shortened clock times. The line is cut at each blank and joined
      // again with one, so each word passes through shorten_clock_token by itself; the two-space
      // indent reaches it as two empty pieces.
      if (anecdotal_ && trim_start(line).starts_with("Time: ")) {
        std::string shortened;
        std::size_t at = 0;
        for (bool first = true;; first = false) {
          const std::size_t blank = line.find(' ', at);
          const std::string_view piece =
              std::string_view(line).substr(at, blank == std::string::npos ? std::string::npos : blank - at);
          shortened += (first ? "" : " ") + shorten_clock_token(piece);
          if (blank == std::string::npos) break;
          at = blank + 1;
        }
        emit(std::move(shortened));
      } else {
        emit(line);
      }
    }
    emit("</observation_frame>");
    emit("");
    if (!segments_.empty()) {
      if (!clock_) return std::string("no parsable Time line for activity clocks");
      emit("<activity_timeline>");
      emit(std::string(kTimelineNote));
      for (const auto& segment : segments_) {
        emit(fmt::format("  - {} {}", segment.label,
                         format_clock_range(*clock_, segment.start_wall_sec, segment.end_wall_sec, anecdotal_)));
      }
      emit("</activity_timeline>");
      emit("");
      if (figures_wanted_) per_activity_figures();
    }
    return std::nullopt;
  }

  // Keeps the first word of the name and a closing parenthesis, so "First Last (she/her)" becomes
  // "First (she/her)". The last opening parenthesis counts, and only when the text ends in ")";
  // otherwise the whole text is taken as the name.
  static std::string student_first_name(std::string_view rest) {
    std::string_view name_part;
    std::optional<std::string_view> parenthesis;
    const std::size_t open = rest.rfind('(');
    if (open != std::string_view::npos && trim_end(rest).ends_with(")")) {
      name_part = trim_end(rest.substr(0, open));
      parenthesis = trim_white_space(rest.substr(open));
    } else {
      name_part = trim_white_space(rest);
    }
    const auto words = collect_split(name_part);
    const std::string_view first = words.empty() ? name_part : words.front();
    return parenthesis ? fmt::format("{} {}", first, *parenthesis) : std::string(first);
  }

  // Reads the session's start from a line of the form "Time: A to B PM". Lines without that form,
  // or whose end lacks AM or PM in capitals, are passed over, while an unreadable clock time ends
  // the search with no result. A start with its own AM or PM is used directly.
  std::optional<std::int64_t> session_clock(const std::vector<std::string>& context_lines) const {
    for (const std::string_view line : context_lines) {
      const std::size_t time = line.find("Time: ");
      if (time == std::string_view::npos) continue;
      const std::size_t to = line.find(" to ", time + 6);
      if (to == std::string_view::npos) continue;
      const auto end_words = collect_split(line.substr(to + 4));
      if (end_words.size() < 2) return std::nullopt;
      if (end_words[1] != "AM" && end_words[1] != "PM") continue;
      auto end = parse_clock_seconds(end_words[0]);
      if (!end) return std::nullopt;
      if (end_words[1] == "PM") end = saturating_add(*end, kHalfDay);
      const auto start_words = collect_split(line.substr(time + 6, to - time - 6));
      if (start_words.empty()) return std::nullopt;
      const auto start = parse_clock_seconds(start_words[0]);
      if (!start) return std::nullopt;
      const std::string_view half = start_words.size() > 1 ? start_words[1] : std::string_view();
      if (half == "AM") return *start;
      if (half == "PM") return saturating_add(*start, kHalfDay);
      // A start without AM or PM takes the latest half-day reading that is no more than six hours
      // past the end less the session length. For "1:00 to 1:45 PM" with a length of 2700, start
      // is 3600, end 49500 and the window 18900, so reach is 64800. That holds one whole half day,
      // and the start becomes 46800, or 1 PM. The additions saturate and the start is clamped
      // before it is negated, so extreme values do not overflow.
      const std::int64_t reach = saturating_add(saturating_add(*end, window_), -std::max(*start, -INT64_MAX));
      const std::int64_t halves = floor_div(reach, kHalfDay);
      // |halves| ≤ 2^63 / 43200, so the product stays in range.
      return saturating_add(*start, halves * kHalfDay);
    }
    return std::nullopt;
  }

  // Prints the whole-session percentages of the behaviours whose rate varied, then one line per
  // activity label. When no behaviour qualifies the section is left out altogether.
  void per_activity_figures() {
    const std::set<std::string> chosen = collect_spread_behaviors(activity_rate_spread(input_, segments_));
    if (chosen.empty()) return;
    struct Chosen {
      std::vector<IntervalFlag> flags;
      std::string name;
      double pct;
    };
    std::vector<Chosen> behaviors;
    const auto defs = items(input_.config.behaviors);
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (!chosen.contains(defs[i].name)) continue;
      double pct = 0.0;
      // Stats are matched to definitions by index, so i must run over the full list and not over
      // the chosen behaviours. A missing percentage counts as 0.
      if (input_.stats && i < input_.stats->size() && (*input_.stats)[i].pct) pct = *(*input_.stats)[i].pct;
      behaviors.push_back({interval_flags_for_behavior(input_, i), defs[i].name, pct});
    }
    std::vector<std::pair<std::string, double>> whole;
    for (const auto& b : behaviors) whole.emplace_back(b.name, b.pct);
    const auto parts = format_name_percent_lines(whole);
    std::string joined;
    for (std::size_t k = 0; k < parts.size(); ++k) joined += (k == 0 ? "" : ", ") + parts[k];
    emit("<per_activity_figures>");
    emit(std::string(kFiguresNote));
    emit("  Whole session: " + joined);
    const double interval_sec = input_.config.interval_sec.value_or(0.0);
    for (const auto& group : group_segments_by_label(segments_)) {
      std::string line;
      for (const auto& b : behaviors) {
        std::size_t n = 0;
        std::size_t occurred = 0;
        for (std::size_t i = 0; i < b.flags.size(); ++i) {
          // Segments that share a label are pooled, so an interval counts when it falls into one
          // of the group's spans.
          if (!interval_in_spans(b.flags, group.spans, interval_sec, i)) continue;
          ++n;
          occurred += b.flags[i].occurred ? 1 : 0;
        }
        // Fewer than 10 intervals are too few to rate, and the behaviour is left out for this
        // activity. An activity with no behaviour left gets no line.
        if (n < 10) continue;
        // With 5 of 40 intervals the value is 12.5, which rounds to the even 12.
        const auto pct = round_half_even(static_cast<double>(occurred) * 100.0 / static_cast<double>(n));
        line += fmt::format("{}{} {}%", line.empty() ? "" : ", ", b.name, pct);
      }
      if (!line.empty()) emit(fmt::format("  - {}: {}", group.label, line));
    }
    emit("</per_activity_figures>");
    emit("");
  }

  // Reduces each behaviour to its name with the figures below it. The definition is dropped, since
  // only the text between the first pair of quotes is taken from the opening tag.
  void behaviors() {
    emit("<behaviors>");
    for (const std::string_view line : section_lines("</behaviors>")) {
      constexpr std::string_view kOpen = "<behavior name=\"";
      if (line.size() >= 16 && line.starts_with(kOpen) && line.ends_with(">") &&
          line.find('"', kOpen.size()) != std::string_view::npos) {
        emit(fmt::format("  {}", line.substr(kOpen.size(), line.find('"', kOpen.size()) - kOpen.size())));
        continue;
      }
      if (line == "</behavior>") continue;
      std::string_view figure = line;
      const std::size_t cut = figure.rfind("% (");
      if ((figure.ends_with("intervals)") || figure.ends_with("interval)")) && cut != std::string_view::npos) {
        // Cuts the interval counts but keeps the percent sign: "Interval occurrence: 40% (8/20
        // scored intervals)" becomes "Interval occurrence: 40%". Figures that do not end in
        // "intervals)" or "interval)", such as rates and durations, pass whole.
        figure = figure.substr(0, cut + 1);
      }
      // Kept for the check in render_summary_prompt, still with its references undecoded.
      label_lines_.emplace_back(figure);
      emit(fmt::format("    {}", figure));
    }
    // The no-response line of a latency session stands just behind the closing tag. It is pulled
    // into the section and consumed here, because run() would reject it as unrecognized.
    if (next_ < lines_.size()) {
      const std::string_view after = trim_white_space(lines_[next_]);
      if (after.starts_with("No response:")) {
        label_lines_.emplace_back(after);
        emit(fmt::format("  {}", after));
        ++next_;
      }
    }
    emit("</behaviors>");
    emit("");
  }

  void abc_entries() {
    const auto kept = section_lines("</abc_entries>");
    emit("<abc_entries>");
    const auto abc = items(input_.abc_entries);
    // The note on joint behaviours appears only if some entry names at least two; this is decided
    // from the input, as the rendered lines would have to be parsed for it.
    if (std::any_of(abc.begin(), abc.end(), [](const auto& entry) { return entry.behaviors.size() >= 2; })) {
      emit(std::string(kAbcNote));
    }
    for (const auto line : kept) emit(fmt::format("  {}", line));
    emit("</abc_entries>");
    emit("");
  }

  // The block appends " [tags]" only to an entry that carries tags; a user's own trailing
  // bracket stays.
  template <class Entry>
  static std::string without_appended_tags(std::string_view line, std::span<const Entry> entries, std::size_t k) {
    // A line beyond the end of the entries counts as untagged and is left as it is.
    const bool tagged = k < entries.size() && entries[k].tags && !entries[k].tags->empty();
    return tagged ? strip_trailing_brackets(line) : std::string(line);
  }

  // Handles narrative entries and duration events alike. Line k belongs to entry k, which holds
  // because the block prints each entry on one line.
  std::optional<std::string> entries_section(std::string_view tag) {
    const bool narrative = tag == "narrative_entries";
    const auto kept_views = section_lines(fmt::format("</{}>", tag));
    const auto narrative_entries = items(input_.narrative_entries);
    std::vector<std::string> kept;
    for (std::size_t k = 0; k < kept_views.size(); ++k) {
      kept.push_back(narrative ? without_appended_tags(kept_views[k], narrative_entries, k) : std::string(kept_views[k]));
    }
    // The return comes after section_lines, so the cursor is already past the dropped section;
    // leaving earlier would make run() stumble over its lines.
    if (!narrative && duration_timeline_) return std::nullopt;
    emit(fmt::format("<{}>", tag));
    if (narrative) {
      emit(std::string(kNarrativeNote));
    }
    if (narrative && clock_) {
      const StampList elapsed = narrative_elapsed_list(narrative_entries);
      const StampList stamps = narrative_stamp_list(narrative_entries);
      // The merge pairs lines and times by index, so a differing count is refused instead of
      // giving notes the wrong time.
      if (kept.size() != elapsed.size()) return std::string("narrativeEntries/entries mismatch");
      if (anecdotal_) {
        // The stamp to remove is the one the block printed: the wall-clock seconds when given.
        std::vector<StampMark> marks;
        for (const auto& stamp : stamps) marks.push_back({stamp.has_value(), stamp.value_or(0.0)});
        auto stripped = strip_entry_stamps(kept, marks);
        if (!stripped) return std::move(stripped.error());
        kept = std::move(*stripped);
      }
      // Receives the times as separate lists, which is why the printed stamps were removed from
      // the anecdotal lines first. No episodes are passed here.
      emit_all(merge_note_timeline(kept, elapsed, stamps, segments_, *clock_, {}, anecdotal_));
    } else {
      // Without a clock, and for duration events, the lines become plain bullets.
      for (const auto& line : kept) emit("  - " + line);
    }
    emit(fmt::format("</{}>", tag));
    emit("");
    return std::nullopt;
  }

  // The text starts on the line of the opening tag and may end there too: "<session_notes>Calm
  // day</session_notes>" skips the loop and leaves "Calm day". Otherwise lines are read until one
  // ends with the closing tag, and blank ones are dropped.
  void session_notes(std::string_view opening) {
    constexpr std::string_view kClose = "</session_notes>";
    std::vector<std::string> kept;
    std::string_view piece = trim_white_space(opening.substr(15));
    while (!piece.ends_with(kClose)) {
      if (!piece.empty()) kept.push_back(fmt::format("  {}", piece));
      if (next_ >= lines_.size()) {
        // The piece has already been stored at this point; clearing it keeps the last line from
        // being added a second time below when the closing tag is missing.
        piece = {};
        break;
      }
      piece = trim_white_space(lines_[next_++]);
    }
    if (piece.ends_with(kClose)) piece.remove_suffix(kClose.size());
    if (!piece.empty()) kept.push_back(fmt::format("  {}", piece));
    emit("<session_notes>");
    emit(std::string(anecdotal_ ? kAnecdotalSessionNotesNote : kSessionNotesNote));
    emit_all(std::move(kept));
    emit("</session_notes>");
    emit("");
  }

  // Turns log lines back into bare notes and merges them with the activity segments and, for some
  // duration sessions, the recorded episodes. Without a clock the notes become bullets.
  std::optional<std::string> observed_notes() {
    const auto logs = items(input_.log_entries);
    std::vector<std::string> notes;
    for (const std::string_view line : section_lines("</observed_behaviors>")) {
      std::string_view note;
      // This is what trimming leaves of an entry with empty text. It is kept as an empty note so
      // that the count and the positions still agree with the log entries.
      if (line == "-") {
        note = {};
      } else if (line.starts_with("- ")) {
        note = trim_white_space(line.substr(2));
      } else if (line.starts_with("Note ") && line.find("): ") != std::string_view::npos) {
        // Drops the numbered label, so "Note 3 (interval 7): Left seat" becomes "Left seat".
        note = trim_white_space(line.substr(line.find("): ") + 3));
      } else {
        return fmt::format("unrecognized observed line: {}", line);
      }
      // The number of notes stored so far is the index of the matching log entry.
      notes.push_back(without_appended_tags(note, logs, notes.size()));
    }
    std::vector<std::string> lines;
    if (clock_) {
      const StampList elapsed = log_elapsed_list(logs);
      const StampList stamps = log_stamp_list(logs);
      if (notes.size() != elapsed.size()) return std::string("logEntries/observed notes mismatch");
      std::vector<EpisodeRow> episodes;
      // The flag implies segments, and context() refuses a session that has segments but no clock,
      // so episodes left out of the duration events do reach this merge.
      if (duration_timeline_) {
        episodes = duration_episode_rows(items(input_.duration_entries));
        sort_episode_rows(episodes);
      }
      lines = merge_note_timeline(notes, elapsed, stamps, segments_, *clock_, episodes, false);
    } else {
      lines = bullet_lines(notes);
    }
    // Tests the finished lines and not the episode list, so the note describes what is really
    // printed.
    const bool episodes = std::any_of(lines.begin(), lines.end(),
                                      [](const auto& line) { return trim_start(line).starts_with("-- Event at "); });
    emit("<observed_notes>");
    emit(std::string(episodes ? kNotesNoteWithEpisodes : kNotesNote));
    emit_all(std::move(lines));
    emit("</observed_notes>");
    emit("");
    return std::nullopt;
  }

  const ai_inputs::SummaryPromptInput& input_;
  std::vector<std::string_view> lines_;
  // Index of the first line not yet consumed, shared by run() and the section handlers.
  std::size_t next_ = 0;
  std::vector<std::string> out_;
  std::vector<std::string> label_lines_;
  bool anecdotal_ = false;
  bool figures_wanted_ = false;
  bool duration_timeline_ = false;
  // Seconds; stays at six hours when no session length is given.
  std::int64_t window_ = 21'600;
  std::vector<ActivitySegment> segments_;
  // The session's start in clock seconds, empty until context() has read a usable Time line.
  std::optional<std::int64_t> clock_;
};

}  // namespace

// Replaces the first observation block, wrapper lines included, and keeps the text before and
// after it. A missing wrapper, a fault from the reshaping or a surviving interval label returns a
// message and no prompt.
std::expected<std::string, std::string> render_summary_prompt(std::string working_text,
                                                              const ai_inputs::SummaryPromptInput& input) {
  constexpr std::string_view kOpen = "<observation>\n";
  constexpr std::string_view kClose = "</observation>\n";
  const std::size_t open = working_text.find(kOpen);
  if (open == std::string::npos) return std::unexpected(std::string("no <observation> wrapper"));
  const std::size_t body_start = open + kOpen.size();
  const std::size_t close = working_text.find(kClose, body_start);
  if (close == std::string::npos) return std::unexpected(std::string("no </observation> close"));

  // The reshaper views the working text, so the prompt is built in a separate string below.
  Reshaper reshaper(input, std::string_view(working_text).substr(body_start, close - body_start));
  auto lines = reshaper.run();
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::string joined;
  for (std::size_t k = 0; k < lines->size(); ++k) joined += (k == 0 ? "" : "\n") + (*lines)[k];

  std::string prompt = working_text.substr(0, open);
  // Removes the blank line that the last section leaves behind, so that exactly one line break
  // separates the block from the text after it.
  prompt += trim_end(joined);
  prompt += '\n';
  prompt.append(working_text, close + kClose.size());
  // Covers the whole prompt, not just the block. It has to wait until the lines are reshaped,
  // since decoding earlier could turn "&lt;/context&gt;" in a user's text into a line taken for a
  // closing tag.
  decode_references(prompt);

  // Only figure and no-response lines are checked, so a user's own note containing "(interval 3"
  // does not fail the prompt. Each label is a copy, decoded as the prompt was.
  for (std::string label : reshaper.label_lines()) {
    decode_references(label);
    if (holds_interval_label(label)) return std::unexpected(std::string("interval labels survived reshape"));
  }
  return prompt;
}

}  // namespace palisor::prompt_library::summary

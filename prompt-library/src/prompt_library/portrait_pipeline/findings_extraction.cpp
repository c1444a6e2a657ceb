/*
 * Turns one observation session into a system and a user message that ask a model for terse
 * clinical findings. build_extraction_prompt appends tagged sections to one growing string: ABC
 * events, activity breakdown, then either frequency or interval figures, then the remaining logs
 * and notes. Rates and percentages are worked out here by count_frequency_events and
 * interval_scores, because the systematic instructions forbid the model to compute them. Sections
 * without content are left out, and the one failure, a behaviour rate without usable figures,
 * abandons the whole prompt.
 */
#include "prompt_library/portrait_pipeline/findings_extraction.hpp"

#include "prompt_library/escaping.hpp"
#include "prompt_library/json_items.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/portrait_pipeline/shared_blocks.hpp"
#include "prompt_library/summary/observation_data.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace palisor::prompt_library::portrait_pipeline {

// Used for every method other than ABC, including a session with no method. It bars hypotheses
// about function, which the ABC text below asks for, so swapping the two would change what the
// findings may claim.
const std::string_view SYSTEMATIC_EXTRACTION_SYSTEM =
    "You are a school psychologist extracting clinical findings from a single behavioral observation session using "
    "systematic recording (interval, time sampling, frequency, duration, latency, or anecdotal methods).\n"
    "\n"
    "YOUR JOB: Distill raw observation data into structured clinical findings. Output ONLY the findings \u2014 no "
    "preamble, no commentary.\n"
    "\n"
    "OUTPUT FORMAT (use exactly these labels, skip any with nothing to report):\n"
    "\n"
    "BEHAVIORS: What specific behaviors were tracked? Name them with rates or counts.\n"
    "\n"
    "RATES: Summarize the quantitative data exactly as given in the input. Include peer comparison data if available. "
    "Name the recording method; do not comment on its measurement properties or what it over- or underestimates \u2014 "
    "measurement commentary is not a finding.\n"
    "\n"
    "SETTING_CONTEXT: Observation setting, activity types, group size, and any contextual details that bear on the "
    "data.\n"
    "\n"
    "OBSERVER_NOTES: What did the observer document beyond the counts? Specific incidents, staff responses, student "
    "reactions. Report only what is in the notes.\n"
    "\n"
    "CLINICAL_SUMMARY: State the rates and any peer comparison rates as given; draw no normalcy or typicality verdict "
    "\u2014 a handed peer figure is the only comparison the data support. Describe within-session change only if the "
    "data show it. Describe staff supports as events that occurred; draw no conclusion about whether a support worked. "
    "Lead with the measured rates; what stood out from the notes may be named, but its figures stay in OBSERVER_NOTES "
    "\u2014 each number appears once, where it belongs.\n"
    "\n"
    "RULES:\n"
    "- Be terse. Use fragments, not sentences.\n"
    "- If a category has nothing, omit it entirely.\n"
    "- Do NOT narrate or explain. Just extract.\n"
    "- Do NOT relabel a noted moment with a measurement word the method did not measure (\"delay\", \"latency\", "
    "\"duration\" read as measured data) \u2014 summarize it as the kind of event the notes describe (\"slow to comply "
    "on two prompts, about 8 and 10 seconds\").\n"
    "- Do NOT hypothesize about behavioral function from rate data alone \u2014 function requires ABC analysis.\n"
    "- Do NOT recommend interventions, strategies, or supports. Extract only.\n"
    "- Do NOT carry conclusions from prior assessments or other documents the notes mention. Extract only this "
    "session.\n"
    "- Do NOT reference specific interval numbers.\n"
    "- Do NOT compute percentages, rates, or totals that are not present in the input.\n"
    "- 180 words maximum per session.";

// Here the model sees antecedents and consequences, so it is asked for function hypotheses, each
// grounded in the coded chains.
const std::string_view ABC_EXTRACTION_SYSTEM =
    "You are a school psychologist extracting clinical findings from a single ABC (antecedent-behavior-consequence) "
    "observation session.\n"
    "\n"
    "YOUR JOB: Distill raw observation data into structured clinical findings. Output ONLY the findings \u2014 no "
    "preamble, no commentary.\n"
    "\n"
    "OUTPUT FORMAT (use exactly these labels, skip any with nothing to report):\n"
    "\n"
    "BEHAVIORS: What specific behaviors were observed? Name them, note frequency if available.\n"
    "\n"
    "ANTECEDENT_PATTERNS: What triggers or precedes the behaviors? Environmental, social, task-related.\n"
    "\n"
    "CONSEQUENCES: What followed the behaviors? Staff responses, peer reactions, environmental changes.\n"
    "\n"
    "FUNCTION_HYPOTHESES: What purpose does the behavior seem to serve? Name functions in full clinical phrasing "
    "\u2014 \"escape from task demands\", \"access to adult attention\", \"access to preferred items or activities\", "
    "\"sensory/automatic reinforcement\" \u2014 never shorthand labels like \"attention-seeking\". Ground each "
    "hypothesis in specific A-B-C patterns from the data.\n"
    "\n"
    "SETTING_FACTORS: What about the environment matters? Only noteworthy details.\n"
    "\n"
    "OBSERVER_NOTES: What did the observer document beyond the coded chains? Specific incidents, remarks, staff "
    "responses, student reactions \u2014 as events that happened, never labeled a strength or a concern. Only what is "
    "in the notes.\n"
    "\n"
    "RULES:\n"
    "- Be terse. Use fragments, not sentences.\n"
    "- If a category has nothing, omit it entirely.\n"
    "- Do NOT narrate or explain. Just extract.\n"
    "- Do NOT recommend interventions, strategies, or supports. Extract only.\n"
    "- Do NOT carry conclusions from prior assessments or other documents the notes mention. Extract only this "
    "session.\n"
    "- 50-150 words maximum per session.";

// Appended to either system text. The leading blank line is needed because both texts end without
// a newline.
const std::string_view CRITICAL_RULES_SUFFIX =
    "\n\nCRITICAL RULES:\n"
    "- Do not fabricate observations. Only reference information present in the data.\n"
    "- Do not use markdown formatting \u2014 no bold, no headers, no bullets. Write in plain prose only.\n"
    "- If data is limited, write a shorter response. Do not pad with invented details.";

namespace {

using ai_inputs::PortraitSession;

// Treats an absent list and an empty one alike, so no section is opened with nothing inside. A
// true result also makes dereferencing the optional valid.
template <class T>
bool has_items(const std::optional<std::vector<T>>& list) {
  return list && !list->empty();
}

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The date before its first "T", at most 10 bytes, never cut inside a character.
std::string session_date(std::string_view date) {
  // Without a "T", find answers npos and substr keeps the whole text; "2024-05-01T09:30" gives
  // "2024-05-01".
  std::string_view day = date.substr(0, date.find('T'));
  if (day.size() > 10) {
    // Reading day[10] is valid because the text is longer than 10 bytes. If that byte continues a
    // UTF-8 character, the cut moves back to the character's first byte: a two-byte character at
    // bytes 9 and 10 leaves 9 bytes.
    std::size_t cut = 10;
    while (cut > 0 && (static_cast<unsigned char>(day[cut]) & 0xC0) == 0x80) --cut;
    day = day.substr(0, cut);
  }
  return std::string(day);
}

// A missing member, a non-number and a non-finite value all give nullopt, so callers have a single
// case to skip. A number written as a JSON string counts as missing.
std::optional<double> finite_number(const Json& object, std::string_view member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// An event whose subject is absent or not a string belongs to neither side. The is_string test
// must come before get_ref, which throws on another type.
bool subject_is(const Json& event, std::string_view subject) {
  const auto it = event.find("subject");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == subject;
}

// Answers nullopt on success, also when there is nothing to write, and the fault text otherwise.
// On a fault `out` already holds a half-written section, so the caller has to discard it.
std::optional<std::string> activity_breakdown(const PortraitSession& session, std::string& out) {
  if (!has_items(session.activity_breakdown)) return std::nullopt;
  out += "  <activity_breakdown>\n";
  for (const auto& activity : *session.activity_breakdown) {
    out += fmt::format("    <activity name=\"{}\" time_pct=\"{}\">\n", escape_xml(activity.activity), activity.time_pct);
    for (const auto& rate : activity.behavior_rates) {
      const std::string name = escape_xml(rate.name);
      // The order of these cases sets the precedence: a total wins over a percentage, and the rate
      // is shown only beside a total. A total of 6.9 with a rate of 1.25 prints "6 events
      // (1.2/min)": the total is truncated, and the rate's tie goes to the even digit.
      if (rate.total && rate.rate) {
        out += fmt::format("      <behavior name=\"{}\">{} events ({}/min)</behavior>\n", name,
                           truncate_to_i64(*rate.total), format_one_decimal(*rate.rate));
      } else if (rate.total) {
        out += fmt::format("      <behavior name=\"{}\">{} events</behavior>\n", name, truncate_to_i64(*rate.total));
      } else if (rate.pct) {
        out += fmt::format("      <behavior name=\"{}\">{}%</behavior>\n", name, whole_or_under_one(*rate.pct));
      } else {
        // A rate without a total or a percentage ends here too, since it cannot be shown alone.
        return std::string("build_extraction_prompt: activityBreakdown.behaviorRate must carry pct or total+rate");
      }
    }
    out += "    </activity>\n";
  }
  out += "  </activity_breakdown>\n";
  return std::nullopt;
}

// Dereferences frequency_events and behaviors unchecked, so the caller must have found both
// present.
void frequency_section(const PortraitSession& session, std::string_view method, std::string& out) {
  const std::span<const Json> events(*session.frequency_events);
  const auto& behaviors = *session.behaviors;
  // A missing, non-finite or non-positive window becomes 0. No event then passes the elapsed <
  // window test, so the counts are 0, and the per-minute rates are left out instead of dividing by
  // zero.
  const double window =
      session.derived_window_sec && std::isfinite(*session.derived_window_sec) && *session.derived_window_sec > 0
          ? *session.derived_window_sec
          : 0.0;
  // One peer event inside the window turns on the peer column for every behaviour, whatever
  // behaviorIndex that event carries. A behaviour without peer events then shows "Peer: 0 events".
  bool peer = false;
  if (session.peer_enabled.value_or(false)) {
    for (const auto& event : events) {
      if (!event.is_object() || !subject_is(event, "peer")) continue;
      const auto elapsed = finite_number(event, "elapsed");
      if (elapsed && *elapsed >= 0.0 && *elapsed < window) peer = true;
    }
  }
  // Sums the target's events per listed behaviour, so the attribute agrees with the lines below
  // it. Peer events and indexes past the end of the list are not in it.
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < behaviors.size(); ++k) total += count_frequency_events(events, "target", k, window);
  out += fmt::format("  <frequency_data events=\"{}\" method=\"{}\"", total, method);
  out += peer ? " peer_comparison=\"true\">\n" : ">\n";
  // A window of 600 seconds is 10 minutes, so 15 events print as 1.5/min. When the window is 0
  // this value goes unused.
  const double minutes = window / 60.0;
  for (std::size_t k = 0; k < behaviors.size(); ++k) {
    const std::uint64_t c = count_frequency_events(events, "target", k, window);
    out += fmt::format("    <behavior name=\"{}\">{} events", escape_xml(behaviors[k].name), c);
    if (window > 0) out += fmt::format(" ({}/min)", format_one_decimal(static_cast<double>(c) / minutes));
    if (peer) {
      const std::uint64_t p = count_frequency_events(events, "peer", k, window);
      out += fmt::format(" | Peer: {} events", p);
      if (window > 0) out += fmt::format(" ({}/min)", format_one_decimal(static_cast<double>(p) / minutes));
    }
    out += "</behavior>\n";
  }
  out += "  </frequency_data>\n";
}

// Splits the rows into subject and peer intervals, then scores each behaviour over both groups.
// The row pointers refer into session.data, which outlives them. The caller must have checked that
// data and behaviors are present.
void interval_section(const PortraitSession& session, std::string_view method, std::string& out) {
  const auto& data = *session.data;
  std::vector<const Json*> subject_rows;
  std::vector<const Json*> peer_rows;
  // The step must be at least 2; with 1, every row would be a peer row and none would be left for
  // the student.
  const bool split = session.peer_enabled.value_or(false) && session.peer_every_n &&
                     std::isfinite(*session.peer_every_n) && *session.peer_every_n >= 2.0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Counts intervals from 1: with a step of 5, the rows at indexes 4, 9 and 14 are peer rows.
    const bool peer_row = split && std::fmod(static_cast<double>(i + 1), *session.peer_every_n) == 0.0;
    (peer_row ? peer_rows : subject_rows).push_back(&data[i]);
  }
  // Fewer than three peer rows are not reported, yet they stay out of the student's figures. With
  // 12 rows and a step of 5, two rows are set aside, no peer column appears, and the student is
  // scored on at most 10.
  const bool peer = peer_rows.size() >= 3;
  // The intervals attribute counts all rows, peer and unscored ones included, so it can exceed the
  // denominators printed below.
  out += fmt::format("  <interval_data intervals=\"{}\" method=\"{}\"", data.size(), method);
  out += peer ? " peer_comparison=\"true\">\n" : ">\n";
  const auto& behaviors = *session.behaviors;
  for (std::size_t k = 0; k < behaviors.size(); ++k) {
    const IntervalScores s = interval_scores(subject_rows, k);
    out += fmt::format("    <behavior name=\"{}\">{}% ({}/{} intervals)", escape_xml(behaviors[k].name), s.percent,
                       s.occurred, s.scored);
    if (peer) {
      const IntervalScores p = interval_scores(peer_rows, k);
      out += fmt::format(" | Peer: {}% ({}/{} intervals)", p.percent, p.occurred, p.scored);
    }
    out += "</behavior>\n";
  }
  out += "  </interval_data>\n";
}

// Writes the remaining sections in a fixed order, whatever the recording method, each only when it
// has content. It cannot fail.
void entry_sections(const PortraitSession& session, std::string& out) {
  if (has_items(session.narrative_entries)) {
    out += fmt::format("  <narrative_entries count=\"{}\">\n", session.narrative_entries->size());
    for (const auto& entry : *session.narrative_entries) out += "    " + summary::narrative_entry_line(entry) + "\n";
    out += "  </narrative_entries>\n";
  }
  // Keeps only entries with both a duration and an end, which makes the dereferences in the loop
  // below valid. The pointers refer into the session, so it must not change while they are in use.
  std::vector<const ai_inputs::DurationEntry*> selected;
  if (session.duration_entries) {
    for (const auto& entry : *session.duration_entries) {
      if (entry.duration && entry.end_elapsed) selected.push_back(&entry);
    }
  }
  if (!selected.empty()) {
    out += fmt::format("  <duration_events count=\"{}\">\n", selected.size());
    for (const auto* entry : selected) {
      out += fmt::format("    {}: {}s (elapsed {}-{})\n", escape_xml(entry->behavior_name),
                         format_plain_float(*entry->duration), format_plain_float(entry->start_elapsed),
                         format_plain_float(*entry->end_elapsed));
    }
    out += "  </duration_events>\n";
    // The summary gets the same filtered list, so it covers the events just printed. A session
    // without a duration passes 0.
    out += duration_summary_block(selected, session.duration.value_or(0.0));
  }
  if (has_items(session.latency_entries)) out += latency_summary_block(*session.latency_entries);
  if (has_items(session.log_entries)) {
    out += "  <observed_behaviors>\n";
    for (std::size_t i = 0; i < session.log_entries->size(); ++i) {
      const auto& entry = (*session.log_entries)[i];
      // Notes are numbered by position from 1; a note without an interval shows interval 0.
      out += fmt::format("    Note {} (interval {}): {}", i + 1, entry.interval.value_or(0), escape_xml(entry.text));
      if (entry.tags && !entry.tags->empty()) {
        out += " [";
        for (std::size_t t = 0; t < entry.tags->size(); ++t) out += (t == 0 ? "" : ", ") + clean_prompt_text((*entry.tags)[t]);
        out += "]";
      }
      out += "\n";
    }
    out += "  </observed_behaviors>\n";
  }
  if (has_items(session.activity_log)) {
    out += "  <activity_log>\n";
    for (const auto& entry : *session.activity_log) {
      // An empty text counts as missing, so the line falls back to the activity's own name.
      const std::string& label = entry.text && !entry.text->empty() ? *entry.text : entry.activity;
      const double start = entry.start_elapsed.value_or(0.0);
      // Without an end of its own an activity runs to the end of the session, and without a
      // session duration it ends where it starts. A start of 120 in a 600-second session prints
      // "120s-600s", or "120s-120s" if the duration is absent.
      const double end = entry.end_elapsed ? *entry.end_elapsed : session.duration.value_or(start);
      out += fmt::format("    {} ({}s-{}s)\n", escape_xml(label), format_plain_float(start), format_plain_float(end));
    }
    out += "  </activity_log>\n";
  }
  if (session.function_analysis && !session.function_analysis->empty()) {
    out += fmt::format("  <prior_analysis>{}</prior_analysis>\n", escape_xml(*session.function_analysis));
  }
  if (session.session_notes && !session.session_notes->empty()) {
    out += fmt::format("  <observer_notes>{}</observer_notes>\n", escape_xml(*session.session_notes));
  }
}

}  // namespace

// Counts the events of one subject and one behaviour that fall inside the window. A malformed
// event is skipped rather than reported, so one bad record does not stop the prompt.
std::uint64_t count_frequency_events(std::span<const Json> events, std::string_view subject, std::uint64_t index,
                                     double window) {
  std::uint64_t count = 0;
  for (const auto& event : events) {
    if (!event.is_object() || !subject_is(event, subject)) continue;
    const auto behavior = finite_number(event, "behaviorIndex");
    // These tests must precede the cast below, because converting a negative or too large double
    // to uint64 is undefined. They also refuse fractions: 2.0 matches index 2, while 2.5 matches
    // nothing.
    if (!behavior || *behavior < 0 || *behavior != std::trunc(*behavior) || *behavior >= 18446744073709551616.0) continue;
    if (static_cast<std::uint64_t>(*behavior) != index) continue;
    const auto elapsed = finite_number(event, "elapsed");
    // The window is half open: with 600 seconds, an event at 0 counts and one at exactly 600 does
    // not.
    if (elapsed && *elapsed >= 0.0 && *elapsed < window) ++count;
  }
  return count;
}

// Scores the behaviour at `index` across the given rows, each of which may be an array or an
// object with decimal keys.
IntervalScores interval_scores(std::span<const Json* const> rows, std::uint64_t index) {
  IntervalScores s;
  for (const Json* row : rows) {
    const Json* score = json_item_at(*row, static_cast<std::size_t>(index));
    // A missing or null score means the interval was not scored, so it leaves the denominator as
    // well. Any other value counts as scored, but only a boolean true counts as occurred.
    if (!score || score->is_null()) continue;
    ++s.scored;
    if (score->is_boolean() && score->get<bool>()) ++s.occurred;
  }
  // Guards the division when no row was scored. Scores of true, false, null and true give 2 of 3,
  // which rounds to 67.
  if (s.scored > 0) {
    s.percent = round_to_u64(static_cast<double>(s.occurred) / static_cast<double>(s.scored) * 100.0);
  }
  return s;
}

// The order of the calls below is the order of the sections in the user message, so moving one
// changes the prompt.
std::expected<std::vector<ChatMessage>, std::string> build_extraction_prompt(ai_inputs::ExtractionInput input) {
  const ai_inputs::ExtractionInput owned = std::move(input);  // released on every return
  const PortraitSession& session = owned.session;
  const std::string method = session.method.value_or("Unknown");
  std::string user = fmt::format("Extract clinical findings from this observation of {}:\n\n",
                                 student_label(owned.student_name, owned.student_pronouns));
  user += fmt::format("<session date=\"{}\" method=\"{}\">\n", session_date(session.date), escape_xml(method));
  // Depends on the entries alone, not on the method, so any session that carries ABC entries lists
  // them.
  if (has_items(session.abc_entries)) {
    user += fmt::format("  <abc_events count=\"{}\">\n", session.abc_entries->size());
    for (const auto& entry : *session.abc_entries) user += "    " + abc_entry_line(entry, session.activity_set) + "\n";
    user += "  </abc_events>\n";
  }
  // On a fault the partly built user text is dropped and only the message is returned.
  if (auto fault = activity_breakdown(session, user)) return std::unexpected(std::move(*fault));
  const bool behaviors = has_items(session.behaviors);
  if (method == "FREQUENCY") {
    // A FREQUENCY session never falls through to the interval table, even when it also carries
    // interval rows. Without events or behaviours it gets no figures here.
    if (session.frequency_events && behaviors) frequency_section(session, method, user);
  } else if (has_items(session.data) && behaviors) {
    // Serves every other method, a missing one included, as long as there are both rows and
    // behaviours.
    interval_section(session, method, user);
  }
  entry_sections(session, user);
  user += "</session>\n";

  // The method picks only the instructions; the sections above follow from the session's contents,
  // apart from the choice between frequency and interval figures.
  const std::string_view base =
      ascii_equal_ignoring_case(method, "ABC") ? ABC_EXTRACTION_SYSTEM : SYSTEMATIC_EXTRACTION_SYSTEM;
  return std::vector<ChatMessage>{{"system", std::string(base) + std::string(CRITICAL_RULES_SUFFIX)},
                                  {"user", std::move(user)}};
}

}  // namespace palisor::prompt_library::portrait_pipeline

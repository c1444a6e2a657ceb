/*
 * Turns evidence fields into the plain-text pieces of the FBA prompts. The prior-context and
 * definition functions append entries to a line list owned by the caller, while the others return
 * a finished string. The definition block reduces each session to normalised words, then prints
 * either one shared definition or a line for each run of equal neighbours. Missing values show up
 * as fixed words such as "Not provided" or "undefined", or their part is left out.
 */
#include "prompt_library/fba/fba_blocks.hpp"

#include "prompt_library/words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace palisor::prompt_library::fba {
namespace {

using ai_inputs::SessionDefinition;

// Counted in UTF-16 code units, the unit of icu::UnicodeString lengths, so a character outside the
// Basic Multilingual Plane uses two.
constexpr std::int32_t kPriorContextUnits = 1500;
constexpr std::string_view kNotProvided = "Not provided";

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The definition's words joined with single spaces; absent when it has none.
std::optional<std::string> normalised(const SessionDefinition& entry) {
  if (!entry.definition) return std::nullopt;
  // Joining the words makes definitions that differ only in spacing or line breaks compare equal,
  // so they do not count as a change between sessions.
  std::string words = join_words(*entry.definition);
  if (words.empty()) return std::nullopt;
  return words;
}

// The session's reference, else its date, trimmed; absent when that is empty. A present
// reference is taken even when blank.
std::optional<std::string> session_label(const SessionDefinition& entry) {
  const auto& source = entry.session_ref ? entry.session_ref : entry.date;
  if (!source) return std::nullopt;
  const std::string_view label = trim_white_space(*source);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

std::string run_label(const std::vector<SessionDefinition>& history, std::size_t first, std::size_t last) {
  const auto first_label = session_label(history[first]);
  // A run of one session leaves the last label absent, so its label is not printed twice as a
  // range.
  const auto last_label = first == last ? std::nullopt : session_label(history[last]);
  if (first_label && last_label) return fmt::format("{} \u2013 {}", *first_label, *last_label);
  if (first_label) return *first_label;
  if (last_label) return *last_label;
  // Neither end of the run has a label, so the 1-based position of its first session stands in: a
  // run starting at index 2 reads "Session 3".
  return fmt::format("Session {}", first + 1);
}

// The label of an observer-notes group or an illustrative event: the reference, else the date.
const std::optional<std::string>& reference_of(const std::optional<std::string>& session_ref,
                                               const std::optional<std::string>& date) {
  return session_ref ? session_ref : date;
}

}  // namespace

void render_prior_context(LineList& lines, const std::optional<std::string>& prior_context) {
  if (!prior_context || trim_white_space(*prior_context).empty()) return;
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(
      icu::StringPiece(prior_context->data(), static_cast<std::int32_t>(prior_context->size())));
  // A document of 1800 units starts at 300 and keeps the last 1500; a shorter one would give a
  // negative start, which the maximum raises to 0 so that it is kept whole.
  const std::int32_t start = std::max(0, units.length() - kPriorContextUnits);
  std::string tail;
  // toUTF8String writes an unpaired surrogate (the half of a pair the cut left) as U+FFFD.
  units.tempSubString(start).toUTF8String(tail);
  lines.push_back("Prior document context (for tone consistency only, do NOT copy from this):\n" + tail);
}

void render_session_definitions(LineList& lines, std::string_view label, const std::optional<std::string>& definition,
                                const std::vector<SessionDefinition>& history) {
  // The definition argument counts only here. Once there is any history, the sessions' own
  // definitions decide, even if they are all absent.
  if (history.empty()) {
    lines.push_back(fmt::format("{}: {}", label, filled(definition) ? std::string_view(*definition) : kNotProvided));
    return;
  }
  std::vector<std::optional<std::string>> definitions;
  definitions.reserve(history.size());
  for (const auto& entry : history) definitions.push_back(normalised(entry));

  const auto value = [](const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : kNotProvided;
  };
  // Two absent definitions compare equal, so a history without a single definition prints one "Not
  // provided" line. The list is not empty here, which front() needs.
  if (std::all_of(definitions.begin(), definitions.end(), [&](const auto& d) { return d == definitions.front(); })) {
    lines.push_back(fmt::format("{}: {}", label, value(definitions.front())));
    return;
  }
  lines.push_back(fmt::format("{}: Varies by session", label));
  lines.emplace_back(
      "Interpret each session's evidence only under the definition listed for that session. Do not apply one "
      "session's definition to another session.");
  lines.emplace_back("Definition history:");
  // Only neighbouring sessions are merged. Definitions A, A, B, A give three lines, for sessions 1
  // to 2, 3 and 4, so the return to A stays visible and the history order is kept.
  for (std::size_t first = 0; first < history.size();) {
    std::size_t last = first;
    while (last + 1 < history.size() && definitions[last + 1] == definitions[first]) ++last;
    lines.push_back(fmt::format("- {}: {}", run_label(history, first, last), value(definitions[first])));
    first = last + 1;
  }
}

std::string join_or_unspecified(const std::vector<std::string>& items) {
  std::string joined = fmt::format("{}", fmt::join(items, ", "));
  // The test is on the joined text, so a list holding one empty item also gives "unspecified".
  return joined.empty() ? std::string("unspecified") : joined;
}

std::string count_or_undefined(std::optional<std::int64_t> count) {
  // Zero is a present count and prints as "0".
  return count ? std::to_string(*count) : std::string("undefined");
}

std::string render_qualitative_context(const ai_inputs::QualitativeContext& context) {
  std::vector<std::string> lines;
  if (context.session_notes && !context.session_notes->empty()) {
    lines.emplace_back(
        "SESSION CONTEXT (observer notes \u2014 use descriptive language only, cite the session date):");
    for (const auto& group : *context.session_notes) {
      // reference_of hands back a reference to one of the group's own fields, so the view taken
      // from it below stays valid while the context lives.
      const auto& label = reference_of(group.session_ref, group.date);
      lines.push_back(fmt::format("  [{}] {}", label ? std::string_view(*label) : std::string_view("undefined"),
                                  fmt::join(group.notes, "; ")));
    }
  }
  if (context.illustrative_events && !context.illustrative_events->empty()) {
    // This blank line is added with or without notes before it, so a context holding only events
    // starts with a line feed.
    lines.emplace_back();
    lines.emplace_back("ILLUSTRATIVE ABC SEQUENCES (representative events with observer descriptions):");
    for (const auto& event : *context.illustrative_events) {
      std::vector<std::string> parts;
      // An event without a label simply loses its brackets, whereas a notes group without one
      // prints "[undefined]".
      if (filled(reference_of(event.session_ref, event.date))) {
        parts.push_back(fmt::format("[{}]", *reference_of(event.session_ref, event.date)));
      }
      if (filled(event.antecedent_text)) parts.push_back("A: " + *event.antecedent_text);
      // The behaviour part is written for every event, so the parts are never empty. An event with
      // reference S1, antecedent "denied" and nothing else reads "[S1] → A: denied → B: (target
      // behavior)".
      parts.push_back(filled(event.behavior_description) ? "B: " + *event.behavior_description
                                                         : std::string("B: (target behavior)"));
      if (filled(event.consequence_text)) parts.push_back("C: " + *event.consequence_text);
      lines.push_back(fmt::format("  {}", fmt::join(parts, " \u2192 ")));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace palisor::prompt_library::fba

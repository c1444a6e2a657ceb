// validate_claim_list: the choice of path, and the notes path for sessions recorded as interval
// notes, ABC entries, session notes and behaviour statistics.
#include "prompts/validate_claims.hpp"

#include "prompts/claim_matching.hpp"
#include "prompts/entry_checks.hpp"
#include "prompts/record_numbers.hpp"
#include "prompts/text_search.hpp"
#include "prompts/unicode_text.hpp"
#include "prompts/validation_patterns.hpp"
#include "prompts/wording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {
namespace {

using ai_inputs::Claim;
using ai_inputs::ValidateClaimsInput;

// Looked for as substrings of lower-cased tags, so entries must be lower case, and a stem such as
// "disrupt" also catches "disruption". Keep the array size equal to the number of words: a spare
// slot would be an empty view, which is found in every tag.
constexpr std::array<std::string_view, 9> severity_words{"injury", "damage",    "danger", "harm",       "disrupt",
                                                         "interfere", "safety", "hurt", "destruction"};

// The number texts of the statistics: all of them, those of counts and those of rates.
struct NumberSets {
  // The union of the two sets below, used when the claim's wording does not settle whether its
  // numbers are counts or rates.
  NumberTexts all;
  NumberTexts counts;
  NumberTexts rates;
};

// A statistic member's value: a JSON number, or a string that holds a decimal number.
std::optional<double> json_number_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double number = 0;
  // The whole string has to be consumed: "42" gives 42, while "42%" stops at the percent sign and
  // gives no value. Unlike strtod, from_chars ignores the locale and skips no leading blanks.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// Missing statistics give empty sets, so any number in a quantitative claim is then reported as
// not found. Elements that are not objects are skipped. For example, occurred 9, total 14 and pct
// 64 put 9 and 14 in counts, 64 in rates and all three in the union.
NumberSets number_sets(const std::optional<std::vector<Json>>& stats) {
  NumberSets sets;
  if (!stats) return sets;
  for (const Json& stat : *stats) {
    if (!stat.is_object()) continue;
    auto insert = [&](std::string_view key, NumberTexts& kind) {
      const auto member = stat.find(key);
      if (member == stat.end()) return;
      if (auto number = json_number_value(*member)) {
        // check_quantities formats the claim's numbers with the same function, so equal values
        // compare as equal texts; a stored "7" and a stored 7 both match a claimed 7. Changing the
        // formatter on one side only would break the lookup.
        std::string text = format_number(*number);
        kind.insert(text);
        sets.all.insert(std::move(text));
      }
    };
    for (std::string_view key : {"occurred", "total", "scored"}) insert(key, sets.counts);
    for (std::string_view key : {"pct", "rate"}) insert(key, sets.rates);
  }
  return sets;
}

// The segments of a supporting quote: the passages between ("…") pairs, or the quote without its
// surrounding straight quotes; never empty.
std::vector<std::string_view> quote_segments(std::string_view quote) {
  // The returned views point into the caller's quote, which has to outlive them. For example,
  // ("left his seat") and ("sat down") gives two segments, and the words between the pairs are
  // ignored.
  std::vector<std::string_view> segments;
  bool opened = false;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = quote.find("(\"", from);
    if (open == std::string_view::npos) break;
    opened = true;
    const std::size_t start = open + 2;
    const std::size_t close = quote.find("\")", start);
    // An opening without a closing pair takes the rest of the quote as its last segment, so a
    // cut-off quote can still be matched.
    if (close == std::string_view::npos) {
      segments.push_back(trim(quote.substr(start)));
      break;
    }
    segments.push_back(trim(quote.substr(start, close - start)));
    from = close + 2;
  }
  if (!opened) {
    std::string_view bare = quote;
    while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
    segments.push_back(trim(bare));
  }
  std::erase_if(segments, [](std::string_view segment) { return segment.empty(); });
  // A quote made only of quotation marks leaves no segment, so the quote itself stands in and the
  // list has at least one entry.
  if (segments.empty()) segments.push_back(quote);
  return segments;
}

// The normalised record texts that a supporting quote may come from.
std::vector<std::string> source_texts(const ValidateClaimsInput& input) {
  // These texts go through the same normalisation as the quote segments in check_claim_quote; the
  // two sides are compared byte for byte, so they must stay in step. Optional fields that are
  // absent add nothing.
  std::vector<std::string> texts;
  if (input.abc_entries) {
    for (const auto& entry : *input.abc_entries) {
      for (const auto* text : {&entry.behavior_description, &entry.antecedent_text, &entry.consequence_text}) {
        if (*text) texts.push_back(normalize_for_match(**text));
      }
    }
  }
  if (input.log_entries) {
    for (const auto& entry : *input.log_entries) texts.push_back(normalize_for_match(entry.text));
  }
  if (input.session_notes) texts.push_back(normalize_for_match(*input.session_notes));
  return texts;
}

// The JSON library keeps signed and unsigned integers apart, so a non-negative value may arrive as
// either. Negative numbers, floating-point numbers and strings give no value.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Bytes of non-ASCII letters, underscores and hyphens are not alphanumeric here, so they count as
// word boundaries.
bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the first occurrence of `word` in `text` stands as a whole word.
bool first_occurrence_is_whole_word(std::string_view text, std::string_view word) {
  const auto end = TextSearch({word}).first_end_in(text);
  if (!end) return false;
  // With a single needle the start is the end minus its length. For "hit" in "he hit peers" the
  // end is 6 and the start 3, with a blank on both sides, so the word stands alone.
  const std::size_t at = *end - word.size();
  const bool clear_before = at == 0 || !is_ascii_alnum(static_cast<unsigned char>(text[at - 1]));
  const std::size_t after = at + word.size();
  const bool clear_after = after >= text.size() || !is_ascii_alnum(static_cast<unsigned char>(text[after]));
  return clear_before && clear_after;
}

// The remark that a behaviour the claim names may be self-stimulatory: the first behaviour of the
// analysis (in key order) named as a whole word whose automatic function leads, unless a
// consequence tag speaks of harm.
std::optional<std::string> self_stimulation_remark(const Json& analysis, const std::string& claim) {
  // The claim and the behaviour name are both lower-cased, so their match ignores case; the remark
  // itself quotes the name as the analysis spells it.
  const std::string lower_claim = lower_case(claim);
  for (const auto& [behavior, value] : analysis.items()) {
    if (!first_occurrence_is_whole_word(lower_claim, lower_case(behavior))) continue;
    // For a behaviour the claim names, missing or misshapen evidence ends the search with no
    // remark, while evidence that is well formed but does not qualify moves on to the next
    // behaviour.
    if (!value.is_object()) return std::nullopt;
    const auto evidence = value.find("functionEvidence");
    if (evidence == value.end() || !evidence->is_object()) return std::nullopt;
    const auto automatic = evidence->find("automatic");
    if (automatic == evidence->end() || !automatic->is_object()) return std::nullopt;
    const auto count_member = automatic->find("count");
    const auto confidence_member = automatic->find("confidence");
    if (count_member == automatic->end() || confidence_member == automatic->end()) return std::nullopt;

    // A count that is not a non-negative integer becomes 0 and a confidence that is not a string
    // becomes "insufficient"; either one disqualifies the behaviour below.
    const std::uint64_t count = non_negative_integer(*count_member).value_or(0);
    const std::string confidence =
        confidence_member->is_string() ? confidence_member->get<std::string>() : std::string("insufficient");
    if (count == 0 || confidence == "insufficient") continue;

    const bool other_function_leads = std::ranges::any_of(std::array{"escape", "attention", "tangible"}, [&](const char* name) {
      const auto other = evidence->find(name);
      if (other == evidence->end() || !other->is_object()) return false;
      const auto other_count = other->find("count");
      if (other_count == other->end()) return false;
      const auto n = non_negative_integer(*other_count);
      // Only a strictly higher count outranks the automatic function: with 4 automatic, an escape
      // count of 4 still allows the remark and 5 rules it out.
      return n && *n > count;
    });
    if (other_function_leads) continue;

    const auto consequences = value.find("consequenceProbabilities");
    if (consequences != value.end() && consequences->is_array() && !consequences->empty()) {
      const bool severe = std::ranges::any_of(*consequences, [](const Json& element) {
        // The tag stays empty when the element has none, and no severity word is found in an empty
        // text, so such an element never blocks the remark.
        std::string tag;
        if (element.is_object()) {
          const auto member = element.find("tag");
          if (member != element.end() && member->is_string()) tag = lower_case(member->get<std::string>());
        }
        return std::ranges::any_of(severity_words, [&](std::string_view word) { return tag.find(word) != std::string::npos; });
      });
      if (severe) continue;
    }
    return "The behavior \"" + behavior +
           "\" may be self-stimulatory and not disruptive. Consider whether it requires intervention.";
  }
  return std::nullopt;
}

// What the notes path reads of the input, prepared once per call.
struct NotesRecord {
  // Held by reference, so the input must outlive the record.
  const ValidateClaimsInput& input;
  NumberSets numbers;
  // The number of log entries, or 0 when there are none, in which case check_temporal rejects
  // every cited index.
  std::size_t note_count = 0;
  std::optional<std::vector<std::string>> sources;  // normalised quote sources, made on first use
};

// Applies only when ABC entries are present and the quote is not blank; otherwise the claim passes
// this step.
Verdict check_claim_quote(NotesRecord& record, const Claim& claim) {
  if (!record.input.abc_entries || !claim.quote) return {};
  const std::string_view quote = trim(*claim.quote);
  if (quote.empty()) return {};
  std::vector<std::string> segments;
  for (std::string_view segment : quote_segments(quote)) {
    std::string normal = normalize_for_match(segment);
    if (!normal.empty()) segments.push_back(std::move(normal));
  }
  // Normalising the sources is done for the first claim that needs it and reused by later claims,
  // which is why the record is not const here.
  if (!record.sources) record.sources = source_texts(record.input);
  // All segments are looked for in one pass over each source.
  const TextSearch search(std::vector<std::string_view>(segments.begin(), segments.end()));
  // One segment found in one source is enough, so a quote with two passages passes even if only
  // one of them is in the record.
  const bool found = std::ranges::any_of(*record.sources, [&](const std::string& source) { return search.occurs_in(source); });
  if (!found) return std::unexpected(std::string("Supporting quote does not match any cited entry"));
  return {};
}

Verdict check_quantities(const NotesRecord& record, const Claim& claim) {
  // A failure to extract the numbers drops the claim instead of letting it through unchecked. A
  // claim without numbers passes, as the loop below has nothing to test.
  auto numbers = numbers_in_text(claim.claim);
  if (!numbers) return std::unexpected(unchecked_reason(numbers.error()));
  const std::string lower = lower_case(claim.claim);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  const bool rate_wording = has("%") || has("percent");
  const bool count_wording = has("times") || has("occurrences") || has("instances") || has("occurred") || has("events");
  enum class Mode { All, Count, Rate } mode = Mode::All;
  // "Refused 10 times" is checked against counts and "71% of intervals" against rates. "10 times
  // (71%)" has both wordings, so its numbers are looked up in the union, as are those of a claim
  // with neither.
  if (count_wording || has("count")) {
    mode = rate_wording ? Mode::All : Mode::Count;
  } else if (rate_wording) {
    mode = Mode::Rate;
  }
  for (double number : *numbers) {
    const std::string text = format_number(number);
    const NumberSets& sets = record.numbers;
    switch (mode) {
      case Mode::All:
        // Here continue goes on to the next number, while break only leaves the switch and reaches
        // the not-found answer below it.
        if (sets.all.contains(text)) continue;
        break;
      case Mode::Count:
        if (sets.counts.contains(text)) continue;
        // The expected set is tried first, so a value that is both a count and a rate passes; only
        // one found solely in the other set gets this more exact reason.
        if (sets.rates.contains(text)) {
          return std::unexpected(fmt::format("Number {} found as a rate/percentage, not a count", text));
        }
        break;
      case Mode::Rate:
        if (sets.rates.contains(text)) continue;
        if (sets.counts.contains(text)) {
          return std::unexpected(fmt::format("Number {} found as a count, not a rate/percentage", text));
        }
        break;
    }
    return std::unexpected(fmt::format("Number {} not found in source data", text));
  }
  return {};
}

Verdict check_temporal(const NotesRecord& record, Claim& claim, std::vector<Rewrite>& rewritten) {
  if (claim.note_indices && claim.note_indices->size() >= 2) {
    const std::vector<std::uint64_t>& cited = *claim.note_indices;
    for (std::uint64_t index : cited) {
      // Indices count from 1: with 5 notes, 1 to 5 are valid and 0 and 6 are refused. This has to
      // run before the intervals are read, since that step subtracts 1 and dereferences the log
      // entries without a check of its own.
      if (index == 0 || index > record.note_count) {
        return std::unexpected(
            fmt::format("Note index {} does not exist ({} notes total)", index, record.note_count));
      }
    }
    std::vector<std::uint32_t> intervals;
    intervals.reserve(cited.size());
    for (std::uint64_t index : cited) intervals.push_back((*record.input.log_entries)[index - 1].interval);
    std::uint32_t gap = 0;
    for (std::size_t j = 0; j + 1 < intervals.size(); ++j) {
      // Each interval must be greater than the one before, so two notes from the same interval
      // fail too. The test also keeps the unsigned subtraction below from wrapping.
      if (intervals[j + 1] <= intervals[j]) {
        return std::unexpected(
            fmt::format("Notes are out of chronological order (intervals: {})", fmt::join(intervals, ", ")));
      }
      gap = std::max(gap, intervals[j + 1] - intervals[j]);
    }
    // The largest gap between neighbouring notes decides: intervals 3, 8 and 21 have gaps of 5 and
    // 13, so proximity wording is replaced. A gap of exactly 10 leaves it alone.
    if (gap > 10) {
      auto replaced = patterns::proximity().replace_all(claim.claim, "later in the session");
      if (!replaced) return std::unexpected(unchecked_reason(replaced.error()));
      // When the pattern changed nothing, control falls through to the overgeneralization step; a
      // replaced claim returns without it. The rewrite is recorded before the claim text is
      // overwritten, as it needs the old wording.
      if (*replaced != claim.claim) {
        rewritten.push_back(Rewrite{claim.claim, *replaced, "Far-apart notes"});
        claim.claim = std::move(*replaced);
        return {};
      }
    }
  }
  return apply_rewrite(claim, rewrite_overgeneralization(claim), "Overgeneralization from few notes", rewritten);
}

// Steps after the type rules: flags, hedging and the self-stimulation remark. Remarks go to
// `remarks` and reach the result only when the claim is kept.
Verdict check_wording(const NotesRecord& record, Claim& claim, std::vector<Rewrite>& rewritten,
                      std::vector<Annotation>& remarks) {
  auto causal = patterns::causal().is_match(claim.claim);
  if (!causal) return std::unexpected(unchecked_reason(causal.error()));
  std::optional<std::string_view> flag;
  // At most one flag is set: emotional wording is tested only when no causal wording was found.
  if (*causal) {
    flag = "Causal language detected";
  } else {
    auto emotional = patterns::emotional_attribution().is_match(claim.claim);
    if (!emotional) return std::unexpected(unchecked_reason(emotional.error()));
    if (*emotional) flag = "Emotional attribution detected";
  }
  if (flag) {
    // The remark has to be stored before the type changes, so that it shows the claim's original
    // type and its text before hedging.
    remarks.push_back(Annotation{claim.claim, claim.type, std::string(*flag)});
    claim.type = "interpretive";
  }

  if (auto hedged = apply_rewrite(claim, hedge_certainty_language(claim.claim), hedging_reason, rewritten); !hedged) {
    return hedged;
  }

  if (record.input.fba_analysis && record.input.fba_analysis->is_object()) {
    if (auto remark = self_stimulation_remark(*record.input.fba_analysis, claim.claim)) {
      // Built from the claim as it stands now, so a claim flagged above appears here with the type
      // "interpretive".
      remarks.push_back(Annotation{claim.claim, claim.type, std::move(*remark)});
    }
  }
  return {};
}

Verdict check_note_claim(NotesRecord& record, Claim& claim, std::vector<Rewrite>& rewritten,
                         std::vector<Annotation>& remarks) {
  if (auto quoted = check_claim_quote(record, claim); !quoted) return quoted;
  // The type picks the extra check, so check_wording, which may overwrite the type, has to come
  // last. Claims of other types go straight from the quote check to the wording check.
  if (claim.type == "quantitative") {
    if (auto counted = check_quantities(record, claim); !counted) return counted;
  } else if (claim.type == "temporal") {
    if (auto timed = check_temporal(record, claim, rewritten); !timed) return timed;
  }
  return check_wording(record, claim, rewritten, remarks);
}

ClaimValidationResult check_claims_against_notes(const ValidateClaimsInput& input) {
  NotesRecord record{input, number_sets(input.stats), input.log_entries ? input.log_entries->size() : 0, std::nullopt};
  ClaimValidationResult result;
  for (const Claim& original : input.claims) {
    // The checks edit this copy, leaving the input as it was. Remarks are collected per claim and
    // moved to the result only if it is kept, whereas rewrites are written straight into the
    // result.
    Claim claim = original;
    std::vector<Annotation> remarks;
    if (auto kept = check_note_claim(record, claim, result.rewritten, remarks); !kept) {
      push_dropped_claim(result.dropped, claim, std::move(kept.error()));
      continue;
    }
    for (auto& remark : remarks) result.annotated.push_back(std::move(remark));
    result.validated.push_back(std::move(claim));
  }
  return result;
}

}  // namespace

ClaimValidationResult validate_claim_list(ValidateClaimsInput input) {
  // Presence decides, not content: an empty list of narrative entries still selects the entries
  // path. Taking the input by value lets that path receive it by move.
  if (input.narrative_entries) return check_claim_against_entries(std::move(input));
  return check_claims_against_notes(input);
}

}  // namespace palisor::prompts

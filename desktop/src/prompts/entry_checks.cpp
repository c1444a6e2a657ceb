// The narrative-entry path: set-up once per call, then the steps of each claim in order; what an
// entry's text gives the checks (normalised form, quote-stripped form, numbers) is worked out on
// first use and kept for the call.
#include "prompts/entry_checks.hpp"

#include "prompts/claim_matching.hpp"
#include "prompts/quoted_passages.hpp"
#include "prompts/record_numbers.hpp"
#include "prompts/text_search.hpp"
#include "prompts/unicode_text.hpp"
#include "prompts/validation_patterns.hpp"
#include "prompts/wording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace palisor::prompts {
namespace {

using ai_inputs::Claim;
using ai_inputs::NarrativeEntryForValidation;
using ai_inputs::ValidateClaimsInput;

constexpr std::string_view echo_remark =
    "Interpretive language echoes the observation record \u2014 attribute it to the observer rather than stating it "
    "as fact";
constexpr std::string_view intent_remark =
    "Intent verb \u2014 confirm the record states the direction or expectation it presumes";
constexpr std::string_view far_apart_remark =
    "Clock-proximity wording spans more than two minutes between the cited entries";

// What the checks read of one entry's text, made on first use. A pattern that cannot finish on
// the record's own text leaves that text backing nothing.
struct EntryView {
  // Points into the input's entry list, which has to outlive the view; check_claim_against_entries
  // keeps that list alive for the whole call.
  const NarrativeEntryForValidation* entry = nullptr;
  std::optional<std::string> normalized;
  std::optional<std::string> stripped;
  std::optional<std::optional<std::string>> colloquial;  // inner none: could not be expanded
  std::optional<NumberTexts> numbers;
  std::optional<std::unordered_set<std::string>> clocks;

  const std::string& normal() {
    if (!normalized) normalized = normalize_for_match(entry->text);
    return *normalized;
  }
  const std::string& without_quotes() {
    if (!stripped) stripped = strip_quotations(entry->text);
    return *stripped;
  }
  // Two layers of optional tell "not tried yet" (outer none) from "tried and failed" (inner none),
  // so a failed expansion is remembered and not run again for the next claim.
  const std::optional<std::string>& expanded() {
    if (!colloquial) {
      auto text = expand_colloquialisms(entry->text);
      colloquial = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    }
    return *colloquial;
  }
  // The set is created before the search, so a search that fails leaves an empty set in place: the
  // entry then backs no number, and the search is not repeated. Values are kept as format_number
  // text because check_numbers formats the claim's numbers the same way and compares texts.
  const NumberTexts& number_texts() {
    if (!numbers) {
      numbers.emplace();
      if (auto found = numbers_in_text(entry->text)) {
        for (double value : *found) numbers->insert(format_number(value));
      }
    }
    return *numbers;
  }
  const std::unordered_set<std::string>& clock_texts_held() {
    if (!clocks) clocks = clock_texts(entry->text);
    return *clocks;
  }
};

// Whether the pattern matches the record text; a text it cannot finish on backs nothing.
bool record_matches(const Pattern& pattern, std::string_view text) { return pattern.is_match(text).value_or(false); }

bool record_flagged(std::string_view kind, std::string_view text) {
  return has_flagged_language(kind, text).value_or(false);
}

// The record of one call, prepared once.
struct EntryRecord {
  // ClaimWork::cited holds pointers to these elements, so the vector gets its full size before the
  // first claim is checked and must not be resized afterwards.
  std::vector<EntryView> entries;
  std::string notes;
  std::string notes_stripped;
  std::optional<std::string> notes_colloquial;
  // Numbers that back a claim whichever entries it cites; check_numbers looks here before it turns
  // to the cited entries.
  NumberTexts allowed;
  std::string observation_time;
  // The clock texts the notes and the observation time hold, found on first use.
  std::optional<std::unordered_set<std::string>> notes_and_time_clocks;

  const std::unordered_set<std::string>& shared_clocks() {
    if (!notes_and_time_clocks) {
      notes_and_time_clocks = clock_texts(notes);
      notes_and_time_clocks->merge(clock_texts(observation_time));
    }
    return *notes_and_time_clocks;
  }
};

// What one claim carries from step to step. An entry cited twice appears twice in cited, so steps
// that need each entry once filter repeats themselves. The remarks become annotations only if the
// claim passes all its checks.
struct ClaimWork {
  Claim claim;
  std::vector<EntryView*> cited;  // the entries of the valid citations, in citation order
  std::vector<std::string> remarks;
};

// Strict claims need a valid citation and a matching quote, and a single bad index drops them. A
// quantitative claim is strict only when it cites something; without citations its numbers can be
// backed only by the record's allowed set.
bool is_strict(const Claim& claim) {
  return claim.type == "temporal" || claim.type == "event" ||
         (claim.type == "quantitative" && claim.note_indices && !claim.note_indices->empty());
}

// Citations count from 1. With 5 entries, index 0 or 6 drops a strict claim at once, while another
// claim merely loses that index and goes on with the rest. Both valid and work.cited keep the
// order of citation, on which the later order and time checks rely.
Verdict check_citations(EntryRecord& record, ClaimWork& work, std::vector<std::uint64_t>& valid) {
  const bool strict = is_strict(work.claim);
  const std::size_t count = record.entries.size();
  if (work.claim.note_indices) {
    for (std::uint64_t index : *work.claim.note_indices) {
      if (index >= 1 && index <= count) {
        valid.push_back(index);
      } else if (strict) {
        return std::unexpected(fmt::format("Entry index {} does not exist ({} entries total)", index, count));
      }
    }
  }
  for (std::uint64_t index : valid) work.cited.push_back(&record.entries[index - 1]);
  if (strict && valid.empty()) return std::unexpected(std::string("Claim cites no observation entry"));
  return {};
}

// Reduces the quote to its bare words before searching: the leading entry stamp goes first, then
// one trailing bracketed part, then the text is normalised like the entries it is compared with.
// The views point into original, a copy, so they stay valid when the claim's own quote is replaced
// at the end.
Verdict check_quote(ClaimWork& work) {
  const std::string original = work.claim.quote.value_or("");
  if (trim(original).empty()) return std::unexpected(std::string("Claim carries no supporting quote"));
  std::string_view unstamped = trim_start(original);
  auto stamp = patterns::entry_stamp_prefix().find(unstamped);
  if (!stamp) return std::unexpected(unchecked_reason(stamp.error()));
  const bool stamped = stamp->has_value();
  if (stamped) unstamped.remove_prefix((*stamp)->end);
  std::string_view body = trim_end(unstamped);
  // Only the last bracketed part is cut: "threw the cup [a] [b]" becomes "threw the cup [a]". A
  // quote that is nothing but one bracketed part ends up empty and is reported below as no quote
  // at all.
  if (!body.empty() && body.back() == ']') {
    const std::size_t open = body.rfind('[');
    if (open != std::string_view::npos) body = trim_end(body.substr(0, open));
  }
  const std::string normal = normalize_for_match(body);
  if (normal.empty()) return std::unexpected(std::string("Claim carries no supporting quote"));
  // Each entry is searched once however often it is cited, in one linear pass.
  const TextSearch search({normal});
  std::unordered_set<const EntryView*> searched;
  const bool found = std::ranges::any_of(work.cited, [&](EntryView* entry) {
    return searched.insert(entry).second && search.occurs_in(entry->normal());
  });
  if (!found) return std::unexpected(std::string("Supporting quote does not match any cited entry"));
  // The kept quote loses just its stamp. It is taken from unstamped, not body, so a trailing
  // bracketed part stays in the result although the search ignored it. The change waits until a
  // match is found, so a claim dropped here still shows its quote as given.
  if (stamped) work.claim.quote = std::string(unstamped);
  return {};
}

// Decides whether wording of closeness in time may stand. It passes if a cited entry uses such
// wording itself outside quotations, or, for a context claim, if the session notes do. Otherwise
// the offsets of the cited entries decide, and the wording is kept, reworded or refused.
Verdict check_clock_proximity(const EntryRecord& record, ClaimWork& work, std::vector<Rewrite>& rewritten) {
  auto close_wording = patterns::clock_proximity().is_match(work.claim.claim);
  if (!close_wording) return std::unexpected(unchecked_reason(close_wording.error()));
  if (!*close_wording) return {};
  const bool backed =
      std::ranges::any_of(work.cited,
                          [](EntryView* entry) { return record_matches(patterns::clock_proximity(), entry->without_quotes()); }) ||
      (work.claim.type == "context" && record_matches(patterns::clock_proximity(), record.notes_stripped));
  if (backed) return {};

  // Answers true when the claim was reworded and false when the phrase could not be replaced,
  // leaving each caller to decide what that means. The old text is copied into the Rewrite record
  // before the claim is overwritten.
  auto reword = [&](std::string_view reason) -> Checked<bool> {
    auto sequence = rewrite_clock_proximity(work.claim.claim);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    if (!*sequence) return false;
    rewritten.push_back(Rewrite{work.claim.claim, **sequence, std::string(reason)});
    work.claim.claim = std::move(**sequence);
    return true;
  };

  const bool untimed = std::ranges::any_of(work.cited, [](EntryView* entry) { return !entry_offset(*entry->entry); });
  // With fewer than two cited entries, or one without an offset, there is no gap to measure. The
  // wording then has to be replaced, and the claim is dropped if that cannot be done. This test
  // also makes the dereferenced offsets below valid.
  if (work.cited.size() < 2 || untimed) {
    auto done = reword("Clock-proximity wording adjusted to sequence wording");
    if (!done) return std::unexpected(unchecked_reason(done.error()));
    if (!*done) return std::unexpected(std::string("Clock-proximity wording is not supported by the cited entries"));
    return {};
  }
  // The gap is the largest step between neighbouring citations, not the whole span. Offsets 10,
  // 100 and 200 give steps of 90 and 100, so the gap is 100 and the wording stays; 10, 100 and 250
  // give 150, and rewording is tried.
  double gap = 0;
  for (std::size_t j = 0; j + 1 < work.cited.size(); ++j) {
    const double before = *entry_offset(*work.cited[j]->entry);
    const double after = *entry_offset(*work.cited[j + 1]->entry);
    // Citations that run backwards in time drop the claim whatever its type, because a negative
    // step says nothing about closeness. Equal offsets pass.
    if (before > after) return std::unexpected(std::string("Timestamp order disagrees with entry order"));
    const double difference = after - before;
    if (!std::isnan(difference)) gap = std::max(gap, difference);
  }
  // A gap of exactly 120 still counts as close. Here a phrase that cannot be replaced does not
  // drop the claim, unlike the untimed case above; it only earns a remark.
  if (gap > 120) {
    auto done = reword("Far-apart timestamps");
    if (!done) return std::unexpected(unchecked_reason(done.error()));
    if (!*done) work.remarks.emplace_back(far_apart_remark);
  }
  return {};
}

// Clock references must be backed; the claim's wording without them is answered in `words`.
// Each distinct clock text is looked up once in sets made of the record's texts, and all its
// places in the wording are blanked in one pass, so the cost stays linear in the texts.
Verdict check_clock_references(EntryRecord& record, const ClaimWork& work, std::string& words) {
  // Starts as the full claim, so when there is no clock reference check_numbers reads the text
  // unchanged.
  words = work.claim.claim;
  auto references = patterns::clock_minute().find_all(words);
  if (!references) return std::unexpected(unchecked_reason(references.error()));
  if (references->empty()) return {};

  std::unordered_set<std::string> cited_clocks;
  std::unordered_set<const EntryView*> seen_entries;
  for (EntryView* entry : work.cited) {
    if (!seen_entries.insert(entry).second) continue;
    // The entry's own offset is written as a stamp so it can be compared as text with what the
    // claim says. Clock texts inside the entry's wording back a reference just as well.
    if (const auto time = entry_offset(*entry->entry)) cited_clocks.insert(elapsed_stamp(*time));
    for (const std::string& clock : entry->clock_texts_held()) cited_clocks.insert(clock);
  }
  const auto& shared = record.shared_clocks();

  // These views point into words, so words must stay untouched until the blanking loop is done;
  // that is why the new text is built in out and moved over last.
  std::unordered_set<std::string_view> clocks;
  for (const PatternMatch& match : *references) {
    const std::string_view clock = match.group(words, 0);
    if (!clocks.insert(clock).second) continue;
    const std::string key(clock);
    if (!cited_clocks.contains(key) && !shared.contains(key)) {
      return std::unexpected(fmt::format("Clock reference {} does not match a cited entry's timestamp", clock));
    }
  }

  // Every place of a checked clock text is blanked, so its digits are not read as numbers;
  // where two places overlap the leftmost goes.
  auto places = clock_places(words);
  if (!places) return std::unexpected(unchecked_reason(places.error()));
  std::string out;
  out.reserve(words.size());
  std::size_t kept = 0;
  for (const ClockPlace& place : *places) {
    // kept is the end of the last blanked place, so a place that begins before it overlaps one
    // already removed.
    if (place.begin < kept) continue;
    if (!clocks.contains(std::string_view(words).substr(place.begin, place.end - place.begin))) continue;
    // For "left at 12:30 after 3 tries" with a place from 8 to 13, the first 8 bytes are copied,
    // one space stands in for the clock text, and copying resumes at 13. The space keeps the text
    // on either side from running together into a new number.
    out.append(words, kept, place.begin - kept);
    out.push_back(' ');
    kept = place.end;
  }
  out.append(words, kept, std::string::npos);
  words = std::move(out);
  return {};
}

// Reads the claim without its checked clock texts, but with its quotations still in, so quoted
// numbers need backing too. The first number found neither in the allowed set nor in a cited entry
// drops the claim.
Verdict check_numbers(const EntryRecord& record, const ClaimWork& work, std::string_view words) {
  auto numbers = numbers_in_text(words);
  if (!numbers) return std::unexpected(unchecked_reason(numbers.error()));
  for (double number : *numbers) {
    const std::string text = format_number(number);
    const bool backed = record.allowed.contains(text) ||
                        std::ranges::any_of(work.cited, [&](EntryView* entry) { return entry->number_texts().contains(text); });
    if (!backed) return std::unexpected(fmt::format("Number {} not found in the observation record", text));
  }
  return {};
}

// A tag backs a kind of wording if it is itself flagged for that kind, or through two fixed words:
// "attention" backs function wording, and "escape" backs both causal and function wording. Case
// and outer spaces do not matter, so " Escape " counts.
bool tag_backs(std::string_view kind, const std::string& tag) {
  if (record_flagged(kind, tag)) return true;
  const std::string word = lower_case(trim(tag));
  return (word == "attention" && kind == "function") || (word == "escape" && (kind == "causal" || kind == "function"));
}

// Each kind flagged in the claim's own words needs backing from a cited entry's expanded text, a
// cited entry's tag or the expanded notes. The first kind without it drops the claim. Backed
// wording still gets a remark, one for each kind, so a claim with causal and emotional wording
// carries it twice.
Verdict check_interpretive_wording(const EntryRecord& record, ClaimWork& work, std::string_view own_words) {
  for (std::string_view kind : {"causal", "emotional", "function"}) {
    auto flagged = has_flagged_language(kind, own_words);
    if (!flagged) return std::unexpected(unchecked_reason(flagged.error()));
    if (!*flagged) continue;
    const bool backed =
        std::ranges::any_of(work.cited,
                            [&](EntryView* entry) {
                              const auto& expanded = entry->expanded();
                              return expanded && record_flagged(kind, *expanded);
                            }) ||
        std::ranges::any_of(work.cited,
                            [&](EntryView* entry) {
                              return std::ranges::any_of(entry->entry->tags,
                                                         [&](const std::string& tag) { return tag_backs(kind, tag); });
                            }) ||
        (record.notes_colloquial && record_flagged(kind, *record.notes_colloquial));
    if (!backed) {
      return std::unexpected(fmt::format("Unsupported {} language not present in the observation record", kind));
    }
    work.remarks.emplace_back(echo_remark);
  }
  return {};
}

// Runs the steps in an order they depend on and stops at the first failure. Citations come first
// because they fill work.cited. Clock proximity comes before the clock and number checks because
// it may reword the claim, and those checks must read the text that will be kept.
Verdict check_entry_claim(EntryRecord& record, ClaimWork& work, std::vector<Rewrite>& rewritten) {
  Claim& claim = work.claim;
  if (claim.type == "interpretive") {
    return std::unexpected(std::string("Interpretive claims are not used for narrative sessions"));
  }
  std::vector<std::uint64_t> valid;
  if (auto cited = check_citations(record, work, valid); !cited) return cited;
  if (is_strict(claim)) {
    if (auto quoted = check_quote(work); !quoted) return quoted;
  }
  // Equal neighbours count as sorted, so citations 2, 2, 5 pass while 5, 2 fail. Only temporal
  // claims need this, since their meaning rests on the order.
  if (claim.type == "temporal" && valid.size() >= 2) {
    if (!std::ranges::is_sorted(valid)) {
      return std::unexpected(
          fmt::format("Entries are out of chronological order (entry order: {})", fmt::join(valid, ", ")));
    }
  }
  if (auto close = check_clock_proximity(record, work, rewritten); !close) return close;
  std::string words;
  if (auto clocks = check_clock_references(record, work, words); !clocks) return clocks;
  if (auto numbers = check_numbers(record, work, words); !numbers) return numbers;

  // Taken after any clock rewording and before hedging, so the wording checks judge the claim's
  // own phrases and not the softened ones. Quoted speech is left out because it belongs to the
  // record, not to the claim.
  const std::string own_words = strip_quotations(claim.claim);
  if (auto wording = check_interpretive_wording(record, work, own_words); !wording) return wording;
  auto intent = patterns::intent_verb().is_match(own_words);
  if (!intent) return std::unexpected(unchecked_reason(intent.error()));
  if (*intent) work.remarks.emplace_back(intent_remark);

  // The claim is softened only once the checks have passed. For a temporal claim the
  // overgeneralization step follows and works on the text as hedging left it, so swapping the two
  // would change what it reads.
  if (auto hedged = apply_rewrite(claim, hedge_certainty_language(claim.claim), hedging_reason, rewritten); !hedged) {
    return hedged;
  }
  if (claim.type == "temporal") {
    return apply_rewrite(claim, rewrite_overgeneralization(claim), "Overgeneralization from few entries", rewritten);
  }
  return {};
}

}  // namespace

// Takes the input by value because the entry views point into it for the whole call while its
// claims are moved out one by one. What the views work out is shared by all claims, so an entry
// cited by many is normalised once.
ClaimValidationResult check_claim_against_entries(ValidateClaimsInput input) {
  EntryRecord record;
  static const std::vector<NarrativeEntryForValidation> no_entries;
  // An absent list is replaced by a static empty one, so the reference binds to a lasting object
  // and no copy of the entries is made.
  const auto& entries = input.narrative_entries ? *input.narrative_entries : no_entries;
  record.entries.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) record.entries[i].entry = &entries[i];
  record.notes = input.session_notes.value_or("");
  record.notes_stripped = strip_quotations(record.notes);
  // If the expansion fails, notes_colloquial stays empty and the notes back no interpretive
  // wording.
  if (auto expanded = expand_colloquialisms(record.notes)) record.notes_colloquial = std::move(*expanded);
  record.allowed = collect_record_numbers(
      input.resolved_elapsed_sec, input.narrative_stats, record.notes,
      input.observation_date ? std::optional<std::string_view>(*input.observation_date) : std::nullopt);
  record.observation_time = input.observation_time.value_or("");

  ClaimValidationResult result;
  for (Claim& claim : input.claims) {
    ClaimWork work{std::move(claim), {}, {}};
    if (auto kept = check_entry_claim(record, work, result.rewritten); !kept) {
      push_dropped_claim(result.dropped, work.claim, std::move(kept.error()));
      continue;
    }
    // Annotations copy the claim text as the rewrites left it, so they match the validated entry.
    // They must be made before the claim is moved into the result on the next step.
    for (auto& remark : work.remarks) result.annotated.push_back(Annotation{work.claim.claim, work.claim.type, std::move(remark)});
    result.validated.push_back(std::move(work.claim));
  }
  return result;
}

// Replaces all phrases or none. "He left shortly after, then sat" can become "He left later in the
// session, then sat", but in "shortly after lunch" the phrase leans on the next word, and
// replacing it would break the sentence.
Checked<std::optional<std::string>> rewrite_clock_proximity(std::string_view text) {
  auto matches = patterns::clock_proximity().find_all(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->empty()) return std::optional<std::string>{};
  std::string out;
  std::size_t kept = 0;
  for (const PatternMatch& match : *matches) {
    // The size test comes first because a phrase at the very end has no following character to
    // read.
    if (match.end < text.size() && std::string_view(",.:;").find(text[match.end]) == std::string_view::npos) {
      return std::optional<std::string>{};
    }
    out.append(text.substr(kept, match.begin - kept));
    out.append("later in the session");
    kept = match.end;
  }
  out.append(text.substr(kept));
  return std::optional<std::string>(std::move(out));
}

}  // namespace palisor::prompts

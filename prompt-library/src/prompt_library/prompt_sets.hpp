// The prompt sets: the instruction texts one family of prompts needs, copied out of a parsed
// PolicyPack by a fixed key table. A set is built whole or not at all (the first absent key ends
// the build with required_entry's message) and owns its texts, so it outlives the pack.
// Pure functions; a built set is immutable and may be shared between threads.
#pragma once

#include "prompt_library/policy_pack.hpp"

#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace palisor::prompt_library {

// One row of a key table: the pack key and the set's field that holds its text.
template <class Set>
struct PromptKey {
  // The tables fill this from string literals, so the view never dangles.
  std::string_view key;
  // A pointer to member lets one loop in build_set fill any set type. It is tied to Set, so a row
  // naming a field of another set does not compile; a wrong field of the same set does, since they
  // are all strings.
  std::string Set::*field;
};

// Both texts are required to build the set, even though a session with enough written material
// uses only the first.
struct DigestPromptSet {
  // Becomes the content of the digest's system message unchanged.
  std::string system;
  // Goes at the end of the user message, and only for a session that sparse_data finds without
  // notes or ABC entries.
  std::string sparse_data_instruction;
  // The defaulted comparison covers every field, so a field added later takes part without a
  // change here.
  bool operator==(const DigestPromptSet&) const = default;
};

// Adding a text takes three edits: the field here, a row in kCrossSessionPromptKeys and the size
// of that array. Without the row the field stays empty and the build still succeeds.
struct CrossSessionPromptSet {
  std::string rules_core;
  // The descriptive and the intervention suffix are both required, whichever kind of prompt the
  // caller goes on to build.
  std::string rules_footer_descriptive_suffix;
  std::string rules_footer_intervention_suffix;
  // Role, example and template each come in the same four variants: descriptive for abc, interval
  // and mixed, and one for intervention. A new variant therefore needs a field and a row in all
  // three groups.
  std::string role_descriptive_abc;
  std::string role_descriptive_interval;
  std::string role_descriptive_mixed;
  std::string role_intervention;
  std::string example_descriptive_abc;
  std::string example_descriptive_interval;
  std::string example_descriptive_mixed;
  std::string example_intervention;
  // Has no descriptive counterpart, unlike the role, example and template texts.
  std::string intervention_scaffolding;
  std::string template_descriptive_abc;
  std::string template_descriptive_interval;
  std::string template_descriptive_mixed;
  std::string template_intervention;
  std::string intro;
  // The set holds the two wordings but no threshold between few and some; that choice lies with
  // the code that uses the set.
  std::string data_volume_note_few;
  std::string data_volume_note_some;
  std::string baseline_narrative_framing;
  bool operator==(const CrossSessionPromptSet&) const = default;
};

// The hypothesis purpose needs the web set as well, so a pack that fills this struct can still
// fail check_pack_for_purpose.
struct HypothesisPromptSet {
  std::string system;
  std::string sentence_2_sensory;
  // Sentence 3 has two alternative wordings, and both must be in the pack.
  std::string sentence_3_in_setting;
  std::string sentence_3_plain;
  std::string sentence_4;
  std::string write_context_split;
  std::string write_competing;
  std::string write_single;
  std::string rival_tie_instruction;
  std::string condition_clause_verbatim;
  // This name is the beginning of the next one, and both are strings, so swapping their rows in
  // the key table would compile and go unnoticed.
  std::string exact_wording_verbatim;
  std::string exact_wording_verbatim_sentence4;
  bool operator==(const HypothesisPromptSet&) const = default;
};

// The summary and the extraction texts together.
struct SummaryPromptSet {
  // Filled from two key families. Summary keys lose their prefix, as in "summary.local_role",
  // while extraction keys keep it in the field name, as in "extraction.system" for
  // extraction_system.
  std::string local_role;
  std::string rules_footer;
  std::string validated_claims_preamble;
  // The narrative_ fields stand beside the plain rules_footer and validated_claims_preamble; they
  // are separate required texts, and neither falls back to the other.
  std::string narrative_rules_footer;
  std::string narrative_validated_claims_preamble;
  std::string extraction_system;
  std::string extraction_interval_instruction;
  std::string extraction_abc_quote_rule;
  std::string extraction_narrative_instruction;
  std::string intro;
  std::string validated_claims_close;
  std::string sparse_data;
  bool operator==(const SummaryPromptSet&) const = default;
};

// The texts the web front end assembles prompts from, by key in byte order of the keys.
using WebPromptSet = std::map<std::string, std::string, std::less<>>;

// The key tables, in lookup order.
inline constexpr std::array<PromptKey<DigestPromptSet>, 2> kDigestPromptKeys{{
    {"digest.system", &DigestPromptSet::system},
    {"digest.sparse_data_instruction", &DigestPromptSet::sparse_data_instruction},
}};

// The order shows only in error messages: the first absent key from the top is the one named. The
// array size must match the rows, because a size too large leaves a last row with an empty key and
// a null member pointer.
inline constexpr std::array<PromptKey<CrossSessionPromptSet>, 20> kCrossSessionPromptKeys{{
    {"cross.rules_core", &CrossSessionPromptSet::rules_core},
    {"cross.rules_footer_descriptive_suffix", &CrossSessionPromptSet::rules_footer_descriptive_suffix},
    {"cross.rules_footer_intervention_suffix", &CrossSessionPromptSet::rules_footer_intervention_suffix},
    {"cross.role_descriptive_abc", &CrossSessionPromptSet::role_descriptive_abc},
    {"cross.role_descriptive_interval", &CrossSessionPromptSet::role_descriptive_interval},
    {"cross.role_descriptive_mixed", &CrossSessionPromptSet::role_descriptive_mixed},
    {"cross.role_intervention", &CrossSessionPromptSet::role_intervention},
    {"cross.example_descriptive_abc", &CrossSessionPromptSet::example_descriptive_abc},
    {"cross.example_descriptive_interval", &CrossSessionPromptSet::example_descriptive_interval},
    {"cross.example_descriptive_mixed", &CrossSessionPromptSet::example_descriptive_mixed},
    {"cross.example_intervention", &CrossSessionPromptSet::example_intervention},
    {"cross.intervention_scaffolding", &CrossSessionPromptSet::intervention_scaffolding},
    {"cross.template_descriptive_abc", &CrossSessionPromptSet::template_descriptive_abc},
    {"cross.template_descriptive_interval", &CrossSessionPromptSet::template_descriptive_interval},
    {"cross.template_descriptive_mixed", &CrossSessionPromptSet::template_descriptive_mixed},
    {"cross.template_intervention", &CrossSessionPromptSet::template_intervention},
    {"cross.intro", &CrossSessionPromptSet::intro},
    {"cross.data_volume_note_few", &CrossSessionPromptSet::data_volume_note_few},
    {"cross.data_volume_note_some", &CrossSessionPromptSet::data_volume_note_some},
    {"cross.baseline_narrative_framing", &CrossSessionPromptSet::baseline_narrative_framing},
}};

// Every key is the field name behind "hypothesis.", which makes a mismatched row easy to spot by
// eye; the compiler cannot catch it.
inline constexpr std::array<PromptKey<HypothesisPromptSet>, 12> kHypothesisPromptKeys{{
    {"hypothesis.system", &HypothesisPromptSet::system},
    {"hypothesis.sentence_2_sensory", &HypothesisPromptSet::sentence_2_sensory},
    {"hypothesis.sentence_3_in_setting", &HypothesisPromptSet::sentence_3_in_setting},
    {"hypothesis.sentence_3_plain", &HypothesisPromptSet::sentence_3_plain},
    {"hypothesis.sentence_4", &HypothesisPromptSet::sentence_4},
    {"hypothesis.write_context_split", &HypothesisPromptSet::write_context_split},
    {"hypothesis.write_competing", &HypothesisPromptSet::write_competing},
    {"hypothesis.write_single", &HypothesisPromptSet::write_single},
    {"hypothesis.rival_tie_instruction", &HypothesisPromptSet::rival_tie_instruction},
    {"hypothesis.condition_clause_verbatim", &HypothesisPromptSet::condition_clause_verbatim},
    {"hypothesis.exact_wording_verbatim", &HypothesisPromptSet::exact_wording_verbatim},
    {"hypothesis.exact_wording_verbatim_sentence4", &HypothesisPromptSet::exact_wording_verbatim_sentence4},
}};

// The extraction rows sit in the middle of the summary rows, and lookup follows that order: with
// both "extraction.system" and "summary.intro" absent, the message names "extraction.system".
inline constexpr std::array<PromptKey<SummaryPromptSet>, 12> kSummaryPromptKeys{{
    {"summary.local_role", &SummaryPromptSet::local_role},
    {"summary.rules_footer", &SummaryPromptSet::rules_footer},
    {"summary.validated_claims_preamble", &SummaryPromptSet::validated_claims_preamble},
    {"summary.narrative_rules_footer", &SummaryPromptSet::narrative_rules_footer},
    {"summary.narrative_validated_claims_preamble", &SummaryPromptSet::narrative_validated_claims_preamble},
    {"extraction.system", &SummaryPromptSet::extraction_system},
    {"extraction.interval_instruction", &SummaryPromptSet::extraction_interval_instruction},
    {"extraction.abc_quote_rule", &SummaryPromptSet::extraction_abc_quote_rule},
    {"extraction.narrative_instruction", &SummaryPromptSet::extraction_narrative_instruction},
    {"summary.intro", &SummaryPromptSet::intro},
    {"summary.validated_claims_close", &SummaryPromptSet::validated_claims_close},
    {"summary.sparse_data", &SummaryPromptSet::sparse_data},
}};

// There are no fields to pair with, so a new text needs only its key here and a larger size.
// Lookup order is not the order of the finished map: "web.tagform.antecedent" is looked up before
// the "web.payoff" keys but sorts after them. A size larger than the list would add an empty key
// to look up.
inline constexpr std::array<std::string_view, 54> kWebPromptKeys{
    "web.editor.rewrite_system",
    "web.editor.improve_instruction",
    "web.editor.shorten_instruction",
    "web.editor.rewrite_guardrail",
    "web.editor.prior_context_label",
    "web.editor.transition_system",
    "web.editor.transition_instruction",
    "web.editor.transition_preceding_label",
    "web.editor.transition_following_label",
    "web.editor.continue_system",
    "web.editor.continue_instruction",
    "web.editor.session_context_label",
    "web.editor.unknown_session_context",
    "web.editor.evidence_header",
    "web.editor.synthesize_system",
    "web.editor.synthesize_instruction",
    "web.editor.neutralize_system",
    "web.editor.neutralize_block",
    "web.editor.weave_system",
    "web.editor.weave_body",
    "web.tagform.antecedent",
    "web.tagform.consequence",
    "web.payoff.attention_generic",
    "web.payoff.attention_adult",
    "web.payoff.attention_peer",
    "web.payoff.attention_both",
    "web.payoff.escape_task",
    "web.payoff.escape_demand",
    "web.payoff.escape_peers",
    "web.payoff.escape_adult",
    "web.payoff.escape_generic",
    "web.payoff.tangible",
    "web.payoff.automatic",
    "web.hyp.insufficient",
    "web.hyp.s2_typical",
    "web.hyp.s2_mixed",
    "web.hyp.s4_nontie",
    "web.hyp.s4_tie",
    "web.hyp.no_social",
    "web.compose.abc_expand_system",
    "web.compose.extract_system",
    "web.compose.extract_rules",
    "web.compose.compose_system",
    "web.compose.facts_header",
    "web.compose.compose_rules",
    "web.compose.fallback_lead_pattern",
    "web.compose.fallback_lead_bare",
    "web.compose.fallback_example",
    "web.compose.fallback_consequence",
    "web.compose.fallback_nonoccurrence",
    "web.writeup_v7.event_atom_system",
    "web.writeup_v7.session_paragraph_system",
    "web.dictation.cleanup_system",
    "web.dictation.context_header",
};

// Each answers its set or "policy pack is missing required entry: {first absent key}".
std::expected<DigestPromptSet, std::string> digest_prompts_from_pack(const PolicyPack& pack);
// Serves both cross-session purposes, so a pack without an intervention text fails for the summary
// purpose too.
std::expected<CrossSessionPromptSet, std::string> cross_session_prompts_from_pack(const PolicyPack& pack);
// Does not look at the web keys; use check_pack_for_purpose to learn whether a pack covers the
// whole purpose.
std::expected<HypothesisPromptSet, std::string> hypothesis_prompts_from_pack(const PolicyPack& pack);
// One set serves both claim extraction and the summary narrative, so a missing text of either
// blocks both.
std::expected<SummaryPromptSet, std::string> summary_prompts_from_pack(const PolicyPack& pack);
// The map is keyed by the full pack key, "web." included. Its std::less<> comparator lets a caller
// search with a string_view without building a string first.
std::expected<WebPromptSet, std::string> web_prompts_from_pack(const PolicyPack& pack);

// Whether `pack` serves the serving purpose `purpose` ("digest", "hypothesis", "claim_extraction",
// "summary_narrative", "cross_session_summary", "cross_session_intervention"; any other name needs
// the web set): builds the purpose's sets in order and discards them. Answers nothing when all
// build, else the message of the first set that fails.
std::expected<void, std::string> check_pack_for_purpose(const PolicyPack& pack, std::string_view purpose);

}  // namespace palisor::prompt_library

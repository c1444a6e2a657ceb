// The prompt sets built from the fixture pack hold each key's own text; a pack without a key
// fails with the first absent key of the table; the purpose check builds the purpose's sets.
#include "prompt_library/prompt_sets.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "fixture_pack.hpp"

namespace palisor::prompt_library {
namespace {

using testing::marker;

// A parse failure is recorded here and an empty pack returned, so the tests that use it then fail
// on absent entries as a consequence.
PolicyPack fixture() {
  auto pack = parse_policy_pack(testing::kFixturePack);
  EXPECT_TRUE(pack) << pack.error();
  return pack.value_or(PolicyPack{});
}

// Each call works on a fresh copy of the fixture, so removals don't carry over between tests.
// Erasing a key that isn't there does nothing: a misspelt key leaves the pack complete, and a test
// expecting a failure would then not get it.
PolicyPack without(std::initializer_list<std::string_view> keys) {
  PolicyPack pack = fixture();
  for (const auto key : keys) pack.entries.erase(std::string(key));
  return pack;
}

// The table pairs each key with a pointer to the member it fills, and the same table serves for
// every field of the set. As each marker is made from its key, two fields filled from each other's
// keys would fail here, which a check for non-empty text would let through.
template <class Set, std::size_t N>
void expect_markers(const Set& set, const std::array<PromptKey<Set>, N>& table) {
  for (const auto& [key, field] : table) EXPECT_EQ(set.*field, marker(key)) << key;
}

TEST(PromptSets, TheFixturePackBuildsAllFiveSetsWithEachKeysText) {
  const PolicyPack pack = fixture();
  auto digest = digest_prompts_from_pack(pack);
  auto cross = cross_session_prompts_from_pack(pack);
  auto hypothesis = hypothesis_prompts_from_pack(pack);
  auto summary = summary_prompts_from_pack(pack);
  auto web = web_prompts_from_pack(pack);
  // All five results are checked before any is dereferenced, and a failure stops the test at this
  // point.
  ASSERT_TRUE(digest && cross && hypothesis && summary && web);
  expect_markers(*digest, kDigestPromptKeys);
  expect_markers(*cross, kCrossSessionPromptKeys);
  expect_markers(*hypothesis, kHypothesisPromptKeys);
  expect_markers(*summary, kSummaryPromptKeys);
  // This key lacks the "summary." prefix, so it is spelled out to pin which entry feeds the field.
  EXPECT_EQ(summary->extraction_system, "[extraction.system]");
  // The web set is a map from key to text, not a struct, so there is no member table to walk. The
  // loop proves that the entries present are right, and the size proves that none was left out.
  ASSERT_EQ(web->size(), 54u);
  for (const auto& [key, text] : *web) EXPECT_EQ(text, marker(key));
  // Byte order of the keys, not table order.
  EXPECT_EQ(web->begin()->first, "web.compose.abc_expand_system");
  EXPECT_EQ(web->rbegin()->first, "web.writeup_v7.session_paragraph_system");
}

TEST(PromptSets, AnEmptyPackFailsEachSetWithItsFirstKey) {
  // Built directly instead of parsed, with no entries, so every builder stops at the first key it
  // asks for.
  const PolicyPack empty{1, "a", 7, {}};
  EXPECT_EQ(digest_prompts_from_pack(empty).error(), "policy pack is missing required entry: digest.system");
  EXPECT_EQ(cross_session_prompts_from_pack(empty).error(), "policy pack is missing required entry: cross.rules_core");
  EXPECT_EQ(hypothesis_prompts_from_pack(empty).error(), "policy pack is missing required entry: hypothesis.system");
  EXPECT_EQ(summary_prompts_from_pack(empty).error(), "policy pack is missing required entry: summary.local_role");
  EXPECT_EQ(web_prompts_from_pack(empty).error(), "policy pack is missing required entry: web.editor.rewrite_system");
}

TEST(PromptSets, TheFirstAbsentKeyInTableOrderIsNamed) {
  // The keys are passed in the opposite order to the table, and "cross.intro" also sorts first by
  // bytes. The error still names "cross.rules_core", so neither the order of removal nor the map's
  // order decides.
  EXPECT_EQ(cross_session_prompts_from_pack(without({"cross.intro", "cross.rules_core"})).error(),
            "policy pack is missing required entry: cross.rules_core");
  EXPECT_EQ(summary_prompts_from_pack(without({"summary.sparse_data", "extraction.system"})).error(),
            "policy pack is missing required entry: extraction.system");
  EXPECT_EQ(web_prompts_from_pack(without({"web.dictation.context_header", "web.compose.abc_expand_system"})).error(),
            "policy pack is missing required entry: web.compose.abc_expand_system");
  EXPECT_EQ(digest_prompts_from_pack(without({"digest.sparse_data_instruction"})).error(),
            "policy pack is missing required entry: digest.sparse_data_instruction");
}

// The pack is destroyed before the texts are read, so a set that merely viewed the pack's strings
// would be left dangling. An empty text is accepted, and spaces, braces and the line end come
// through unchanged.
TEST(PromptSets, TextsAreCopiedUnchangedAndOutliveThePack) {
  auto pack = std::make_unique<PolicyPack>(fixture());
  pack->entries["digest.system"] = "";
  pack->entries["digest.sparse_data_instruction"] = "  {placeholder}\n";
  auto digest = digest_prompts_from_pack(*pack);
  pack.reset();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->system, "");
  EXPECT_EQ(digest->sparse_data_instruction, "  {placeholder}\n");
}

TEST(PromptSets, APurposeNeedsItsSetsInOrder) {
  const PolicyPack full = fixture();
  // The last name is misspelt on purpose: a complete pack passes for an unknown purpose as well.
  for (const auto* purpose : {"digest", "hypothesis", "claim_extraction", "summary_narrative", "cross_session_summary",
                              "cross_session_intervention", "summry_narrative"}) {
    EXPECT_TRUE(check_pack_for_purpose(full, purpose)) << purpose;
  }
  // Removing one key at a time shows which sets a purpose draws on. Without this one the
  // hypothesis set can't be built, yet the summary and claim purposes still pass.
  const PolicyPack no_sentence_4 = without({"hypothesis.sentence_4"});
  EXPECT_TRUE(check_pack_for_purpose(no_sentence_4, "summary_narrative"));
  EXPECT_TRUE(check_pack_for_purpose(no_sentence_4, "claim_extraction"));
  EXPECT_EQ(check_pack_for_purpose(no_sentence_4, "hypothesis").error(),
            "policy pack is missing required entry: hypothesis.sentence_4");
  // The hypothesis purpose needs the web set as well as its own, while the digest purpose passes
  // without a complete web set.
  const PolicyPack no_tie = without({"web.hyp.s4_tie"});
  EXPECT_EQ(check_pack_for_purpose(no_tie, "hypothesis").error(), "policy pack is missing required entry: web.hyp.s4_tie");
  EXPECT_TRUE(check_pack_for_purpose(no_tie, "digest"));
  // A name outside the table needs the web set alone.
  EXPECT_EQ(check_pack_for_purpose(no_tie, "summry_narrative").error(),
            "policy pack is missing required entry: web.hyp.s4_tie");
  const PolicyPack no_digest = without({"digest.system"});
  EXPECT_TRUE(check_pack_for_purpose(no_digest, "summry_narrative"));
  EXPECT_FALSE(check_pack_for_purpose(no_digest, "digest"));
  // The same absent key fails the intervention purpose and leaves the hypothesis purpose
  // untouched, so the cross-session set is required by the former and not the latter.
  const PolicyPack no_cross = without({"cross.baseline_narrative_framing"});
  EXPECT_FALSE(check_pack_for_purpose(no_cross, "cross_session_intervention"));
  EXPECT_TRUE(check_pack_for_purpose(no_cross, "hypothesis"));
}

}  // namespace
}  // namespace palisor::prompt_library

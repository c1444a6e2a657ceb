// The claim and prose validation inputs with the compact claim writer, and the inputs of the
// evidence analysis and the function inference.
#include "ai_inputs/evidence_inputs.hpp"
#include "ai_inputs/validation_inputs.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace palisor::ai_inputs {
namespace {

using testing::outcome;
using testing::read_both_forms;
using testing::read_ok;

// The writer has a fixed key order and adds no spaces, so its text can be compared byte for byte.
// Reading that text must give back an equal claim.
TEST(ClaimWriter, WritesTheDeclaredOrderAndReadsBack) {
  const Claim full{"Hit the desk \"twice\"", "log 3", "event", std::vector<std::uint64_t>{1, 18446744073709551615u},
                   "Hit the desk \xc3\xa0 deux"};
  const std::string text = write_claim(full);
  EXPECT_EQ(text,
            "{\"claim\":\"Hit the desk \\\"twice\\\"\",\"source\":\"log 3\",\"type\":\"event\","
            "\"noteIndices\":[1,18446744073709551615],\"quote\":\"Hit the desk \xc3\xa0 deux\"}");
  EXPECT_EQ(read_ok<Claim>(text.c_str()), full);

  // The two optional members differ when unset: `noteIndices` is written as null, while `quote` is
  // left out. Both read back as unset.
  const Claim bare{"c", "s", "t", std::nullopt, std::nullopt};
  EXPECT_EQ(write_claim(bare), R"({"claim":"c","source":"s","type":"t","noteIndices":null})");
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // holds for the whole read.
  EXPECT_EQ(read_ok<Claim>(write_claim(bare).c_str()), bare);
}

// The second claim ends in two nulls in one text and omits both keys in the other. The places of a
// narrative entry are `elapsed`, `wallSec`, `text` and `tags`, so [null,6.5,"Stood"] sets
// `wallSec` and leaves the tags off.
TEST(ValidateClaimsInput, ReadsAFullExampleInBothForms) {
  const auto input = read_both_forms<ValidateClaimsInput>(
      R"({"claims":[{"claim":"Eloped twice","source":"log","type":"quantitative","noteIndices":[0,2],"quote":"ran"},
                    ["Calm start","narrative","temporal",null,null]],
          "stats":[{"occurred":3,"pct":25},7,"x"],
          "logEntries":[{"interval":4,"text":"Off task"},[5,"Yelling"]],
          "fbaAnalysis":{"Hitting":{"functionEvidence":{"automatic":{"count":2}}}},
          "narrativeEntries":[{"text":"Sat down","elapsed":5,"tags":["calm"]},[null,6.5,"Stood"]],
          "sessionNotes":"Windy","narrativeStats":{"totalEntries":2,"tagCounts":{"calm":1,"peer":4294967295}},
          "resolvedElapsedSec":1800,"observationDate":"2024-03-05","observationTime":"9:15 AM",
          "abcEntries":[{"behaviorDescription":"Hit","antecedentText":"Demand","consequenceText":"Removed"},[null,null,null]]})",
      R"([[["Eloped twice","log","quantitative",[0,2],"ran"],{"claim":"Calm start","source":"narrative","type":"temporal"}],
          [{"occurred":3,"pct":25},7,"x"],
          [[4,"Off task"],{"interval":5,"text":"Yelling"}],
          {"Hitting":{"functionEvidence":{"automatic":{"count":2}}}},
          [[5,null,"Sat down",["calm"]],{"wallSec":6.5,"text":"Stood"}],
          "Windy",[2,{"calm":1,"peer":4294967295}],1800,"2024-03-05","9:15 AM",
          [["Hit","Demand","Removed"],{}]])");
  EXPECT_EQ(input.claims.at(0).note_indices, (std::vector<std::uint64_t>{0, 2}));
  // The stats stay as parsed JSON, so an object, a number and a string can share the list.
  EXPECT_EQ(input.stats->at(2), Json("x"));
  EXPECT_EQ(input.log_entries->at(1), (LogEntryForValidation{5, "Yelling"}));
  EXPECT_EQ(input.narrative_entries->at(1), (NarrativeEntryForValidation{{}, 6.5, "Stood", {}}));
  // Ends the test if the stats are unset, since the next line dereferences them.
  ASSERT_TRUE(input.narrative_stats);
  EXPECT_EQ(input.narrative_stats->tag_counts->at("peer"), 4294967295u);
  // Written as the integer 1800, it must still land in a floating point member.
  EXPECT_EQ(input.resolved_elapsed_sec, 1800.0);
  EXPECT_EQ(input.abc_entries->at(1), AbcEntryForValidation{});
}

// Empty stats are not absent stats: {} and [null,null] must both give a member that is set with
// nothing in it. The activity log row needs a null at index 1 so that `startElapsed` falls on
// index 2.
TEST(ValidateProseInput, ReadsAFullExampleInBothForms) {
  const auto input = read_both_forms<ValidateProseInput>(
      R"({"prose":"Ana was calm.","narrativeEntries":[{"text":"Calm"}],"sessionNotes":"n","narrativeStats":{},
          "resolvedElapsedSec":90.5,"observationDate":"2024-03-05","observationTime":"09:15",
          "activityLog":[{"activity":"a1","startElapsed":0}],"activitySet":[{"id":"a1","label":"Reading"}]})",
      R"(["Ana was calm.",[[null,null,"Calm"]],"n",[null,null],90.5,"2024-03-05","09:15",[["a1",null,0,null,null,null]],
          [["a1","Reading",null,null]]])");
  EXPECT_EQ(input.narrative_stats, NarrativeStatsForValidation{});
  EXPECT_EQ(input.activity_set->at(0), (ActivitySetEntry{"a1", "Reading", {}, {}}));
}

TEST(ValidationInputs, ReadMinimalExamples) {
  EXPECT_EQ(read_ok<ValidateClaimsInput>(R"({"claims":[]})"), ValidateClaimsInput{});
  // A null analysis leaves the optional unset, while the string in the next check is kept as JSON:
  // reading asks no particular shape of this field.
  EXPECT_EQ(read_ok<ValidateClaimsInput>(R"({"claims":[],"fbaAnalysis":null})").fba_analysis, std::nullopt);
  EXPECT_EQ(read_ok<ValidateClaimsInput>(R"({"claims":[],"fbaAnalysis":"text"})").fba_analysis, Json("text"));
  ValidateProseInput prose;
  prose.prose = "p";
  EXPECT_EQ(read_ok<ValidateProseInput>(R"({"prose":"p"})"), prose);
  // The claim type is plain text at this stage, so an unfamiliar word is not refused.
  EXPECT_EQ(read_ok<Claim>(R"({"claim":"c","source":"s","type":"unheard-of","noteIndices":null})"),
            (Claim{"c", "s", "unheard-of", {}, {}}));
  EXPECT_EQ(read_ok<NarrativeEntryForValidation>(R"({"text":"t"})"), (NarrativeEntryForValidation{{}, {}, "t", {}}));
  // Three elements reach as far as `text`. The place of `tags` after it may be left off, but an
  // array that ends before `text` is refused.
  EXPECT_EQ(read_ok<NarrativeEntryForValidation>(R"([null,null,"t"])"), (NarrativeEntryForValidation{{}, {}, "t", {}}));
  EXPECT_EQ(read_ok<NarrativeStatsForValidation>(R"({})"), NarrativeStatsForValidation{});
  EXPECT_EQ(read_ok<AbcEntryForValidation>(R"({})"), AbcEntryForValidation{});
}

TEST(ValidationInputs, RefuseTheFirstFaultyField) {
  // Numbers are held to the kind of their member: a note index is a usize, an interval and a tag
  // count are u32, and the elapsed seconds are f64, for which the string "90" will not do. A note
  // index of 1.0 is refused although it is whole. `tags` may be absent but not null. Ten elements
  // are too few for ValidateClaimsInput because index 10, `abcEntries`, has none.
  testing::expect_outcomes({
      {outcome<ValidateClaimsInput>, R"({"stats":[]})", "missing field `claims`"},
      {outcome<ValidateClaimsInput>, R"({"claims":null})", "invalid type: null, expected a sequence"},
      {outcome<ValidateClaimsInput>, R"({"claims":[{"claim":"c","type":"t"}]})", "missing field `source`"},
      {outcome<ValidateClaimsInput>, R"({"claims":[{"claim":"c","source":"s","type":"t","noteIndices":[-1]}]})",
       "invalid value: integer `-1`, expected usize"},
      {outcome<ValidateClaimsInput>, R"({"claims":[{"claim":"c","source":"s","type":"t","noteIndices":[1.0]}]})",
       "invalid type: floating point `1.0`, expected usize"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"logEntries":[{"text":"t"}]})", "missing field `interval`"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"logEntries":[[-1,"t"]]})", "invalid value: integer `-1`, expected u32"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"narrativeEntries":[{"text":"t","tags":null}]})",
       "invalid type: null, expected a sequence"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"narrativeStats":{"tagCounts":{"a":2.5}}})",
       "invalid type: floating point `2.5`, expected u32"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"narrativeStats":{"tagCounts":{"a":-1}}})",
       "invalid value: integer `-1`, expected u32"},
      {outcome<ValidateClaimsInput>, R"({"claims":[],"resolvedElapsedSec":"90"})", "invalid type: string \"90\", expected f64"},
      {outcome<ValidateClaimsInput>, R"([[],null,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct ValidateClaimsInput with 11 elements"},
      {outcome<NarrativeEntryForValidation>, R"([null,null])",
       "invalid length 2, expected struct NarrativeEntryForValidation with 4 elements"},
      {outcome<NarrativeEntryForValidation>, R"([null,null,"t",[],null])", "invalid length 5, expected fewer elements in array"},
      {outcome<ValidateProseInput>, R"({})", "missing field `prose`"},
      {outcome<ValidateProseInput>, R"({"prose":"p","activitySet":[{"label":"x"}]})", "missing field `id`"},
      {outcome<Claim>, R"(["c","s"])", "invalid length 2, expected struct Claim with 5 elements"},
  });
}

// EvidenceAnalysisInput has one field, so its array form is an outer array around the list of
// sessions, and a session can be an array too: three brackets. The second session states its null
// analysis in both texts, because that key cannot be left out as `context` and `observer` can.
TEST(EvidenceInputs, ReadFullExamplesInBothForms) {
  const auto evidence = read_both_forms<EvidenceAnalysisInput>(
      R"({"sessions":[{"date":"2024-03-05","context":"Math","observer":"Ms. Lee",
                       "fbaAnalysis":{"Hitting":{"functionEvidence":{"escape":{"count":3,"confidence":0.5}}}}},
                      ["2024-03-06",null,null,null],{"date":"2024-03-07","fbaAnalysis":[1,"x"]}]})",
      R"([[["2024-03-05","Math","Ms. Lee",{"Hitting":{"functionEvidence":{"escape":{"count":3,"confidence":0.5}}}}],
           {"date":"2024-03-06","fbaAnalysis":null},["2024-03-07",null,null,[1,"x"]]]])");
  // Ends the test on a wrong size, before the at() calls below could throw.
  ASSERT_EQ(evidence.sessions.size(), 3u);
  // The analysis is a plain JSON member here and not an optional as in ValidateClaimsInput, so
  // null arrives as a JSON null.
  EXPECT_TRUE(evidence.sessions.at(1).fba_analysis.is_null());
  EXPECT_EQ(evidence.sessions.at(2).fba_analysis, Json::parse(R"([1,"x"])"));

  const auto chains = read_both_forms<ChainAnalysis>(
      R"({"antecedents":[{"tag":"demand","count":4294967295}],"consequences":[["removed",2],{"tag":"laughed","count":0}]})",
      R"([[["demand",4294967295]],[{"tag":"removed","count":2},["laughed",0]]])");
  EXPECT_EQ(chains.antecedents->at(0), (TagCount{"demand", 4294967295u}));
  // 4294967295 + 2 is 4294967297, one more than 2^32. Held in 32 bits the sum would wrap to 1.
  EXPECT_EQ(chains.antecedents->at(0).count + chains.consequences->at(0).count, 4294967297u);

  const auto tags = read_both_forms<TagSet>(R"({"consequences":[{"label":"Removed","category":"ESCAPE"},{"label":"Ignored"}]})",
                                            R"([[["Removed","ESCAPE"],["Ignored",null]]])");
  // The category keeps its capitals; reading does not change the case.
  EXPECT_EQ(tags.consequences->at(0), (ConsequenceTag{"Removed", "ESCAPE"}));
  EXPECT_EQ(tags.consequences->at(1), (ConsequenceTag{"Ignored", {}}));
}

TEST(EvidenceInputs, ReadMinimalExamples) {
  EXPECT_EQ(read_ok<EvidenceAnalysisInput>(R"({"sessions":[]})"), EvidenceAnalysisInput{});
  // The last member is given as nullptr, which makes a JSON null and equals the null in the text.
  EXPECT_EQ(read_ok<SessionEvidence>(R"({"date":"d","fbaAnalysis":null})"), (SessionEvidence{"d", {}, {}, nullptr}));
  EXPECT_EQ(read_ok<ChainAnalysis>(R"({})"), ChainAnalysis{});
  // The key `other` is skipped as unknown, which leaves the set empty. In the array form of the
  // next check, null fills the one place with the same result.
  EXPECT_EQ(read_ok<TagSet>(R"({"other":1})"), TagSet{});
  EXPECT_EQ(read_ok<TagSet>(R"([null])"), TagSet{});
  EXPECT_EQ(read_ok<ConsequenceTag>(R"({"label":"l"})"), (ConsequenceTag{"l", {}}));
}

TEST(EvidenceInputs, RefuseTheFirstFaultyField) {
  // For `fbaAnalysis` null is a value but absence is a fault, so {"date":"d"} is refused where the
  // same object with a null analysis is read. `sessions` refuses both. ChainAnalysis can be read
  // from {} but not from [null]: by position it needs both places, even when they would hold
  // nulls. A category without its label is refused too.
  testing::expect_outcomes({
      {outcome<EvidenceAnalysisInput>, R"({})", "missing field `sessions`"},
      {outcome<EvidenceAnalysisInput>, R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {outcome<EvidenceAnalysisInput>, R"([])", "invalid length 0, expected struct EvidenceAnalysisInput with 1 element"},
      {outcome<EvidenceAnalysisInput>, R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {outcome<EvidenceAnalysisInput>, R"(null)", "invalid type: null, expected struct EvidenceAnalysisInput"},
      {outcome<SessionEvidence>, R"({})", "missing field `date`"},
      {outcome<SessionEvidence>, R"({"date":"d"})", "missing field `fbaAnalysis`"},
      {outcome<SessionEvidence>, R"(["d",null,null])", "invalid length 3, expected struct SessionEvidence with 4 elements"},
      {outcome<ChainAnalysis>, R"([null])", "invalid length 1, expected struct ChainAnalysis with 2 elements"},
      {outcome<ChainAnalysis>, R"(null)", "invalid type: null, expected struct ChainAnalysis"},
      {outcome<TagCount>, R"({"tag":"t","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {outcome<TagCount>, R"({"tag":"t","count":-1})", "invalid value: integer `-1`, expected u32"},
      {outcome<TagCount>, R"({"tag":"t"})", "missing field `count`"},
      {outcome<ConsequenceTag>, R"({"category":"escape"})", "missing field `label`"},
  });
}

}  // namespace
}  // namespace palisor::ai_inputs

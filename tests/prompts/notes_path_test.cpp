// Claims of a session recorded as interval notes, ABC entries, session notes and statistics:
// every drop reason, rewrite, remark and annotation against one small record.
#include "claim_table.hpp"

#include <gtest/gtest.h>

namespace palisor::prompts {
namespace {

using testing::check;
using testing::dropped;
using testing::expect_cases;
using testing::kept;

// The one record that nearly all tests here check claims against, built on first use and shared as
// const. A test that needs a variant copies it and changes the copy, so no test can alter what
// another sees. Changing a value here can shift the outcome of claims in several tests.
const Json& notes_record() {
  // The values are chosen for the limits under test. Counts such as 3 and the string "12" are kept
  // apart from the rates 30 and 33.3, while "n/a" and the non-object entry must do no harm. The
  // log intervals 1, 5, 15 and 26 put notes 2 and 3 exactly 10 apart and notes 3 and 4 exactly 11
  // apart. Each behaviour under "fbaAnalysis" meets or misses a different condition of the
  // self-stimulatory remark.
  static const Json value = Json::parse(R"({
    "stats": [{"occurred": 3, "total": 10, "pct": 30},
              {"scored": "12", "rate": 33.3, "occurred": "n/a"},
              "not an object"],
    "logEntries": [{"interval": 1, "text": "Left seat during reading"},
                   {"interval": 5, "text": "He said \"no\" and left"},
                   {"interval": 15, "text": "Threw the pencil"},
                   {"interval": 26, "text": "Sat down again"}],
    "abcEntries": [{"behaviorDescription": "Hit the desk twice", "antecedentText": "Asked to write"}],
    "sessionNotes": "Quiet room after lunch",
    "fbaAnalysis": {
      "Hum": {"functionEvidence": {"automatic": {"count": 5, "confidence": "high"}}},
      "Pacing": {"functionEvidence": {"automatic": {"count": 2, "confidence": "insufficient"}}},
      "Rocking": {"functionEvidence": {"automatic": {"count": 4, "confidence": "moderate"}},
                  "consequenceProbabilities": [{"tag": "Property damage"}]},
      "Spinning": {"functionEvidence": "none"},
      "Tapping": {"functionEvidence": {"automatic": {"count": 3, "confidence": "low"}, "attention": {"count": 5}}},
      "Whistling": {"functionEvidence": {"automatic": {"count": 4, "confidence": "low"}, "escape": {"count": 4}},
                    "consequenceProbabilities": [7, {"tag": "Peer laughter"}]}
    }
  })");
  return value;
}

TEST(NotesPath, DropsWithEachReason) {
  // A number has to be found in the set its wording asks for: 30 is on record as a rate, so "30
  // times" fails, and 3 is a count, so "3%" fails. The match is exact, so 33 does not pass for
  // 33.3. Note indices are positions in "logEntries" starting at 1, not interval numbers, which
  // rules out both 0 and 9 with four notes. Intervals must strictly increase: [2,1] reads as 5, 1
  // and fails, and so does the same note cited twice. A quote made only of quote marks has nothing
  // to match and fails.
  expect_cases(notes_record(), {
      {R"({"claim":"He hit the desk","source":"obs","type":"event","quote":"kicked the door"})",
       dropped("He hit the desk", "event", "Supporting quote does not match any cited entry")},
      {R"({"claim":"Only quotes","source":"obs","type":"event","quote":"\"\"\"\""})",
       dropped("Only quotes", "event", "Supporting quote does not match any cited entry")},
      {R"({"claim":"It happened 7 times","source":"obs","type":"quantitative"})",
       dropped("It happened 7 times", "quantitative", "Number 7 not found in source data")},
      {R"({"claim":"It happened 30 times","source":"obs","type":"quantitative"})",
       dropped("It happened 30 times", "quantitative", "Number 30 found as a rate/percentage, not a count")},
      {R"({"claim":"3% of the time","source":"obs","type":"quantitative"})",
       dropped("3% of the time", "quantitative", "Number 3 found as a count, not a rate/percentage")},
      {R"({"claim":"A rate of 33 per hour","source":"obs","type":"quantitative"})",
       dropped("A rate of 33 per hour", "quantitative", "Number 33 not found in source data")},
      {R"({"claim":"Left then sat","source":"obs","type":"temporal","noteIndices":[1,9]})",
       dropped("Left then sat", "temporal", "Note index 9 does not exist (4 notes total)")},
      {R"({"claim":"Left then sat","source":"obs","type":"temporal","noteIndices":[0,1]})",
       dropped("Left then sat", "temporal", "Note index 0 does not exist (4 notes total)")},
      {R"({"claim":"Left then sat","source":"obs","type":"temporal","noteIndices":[2,1]})",
       dropped("Left then sat", "temporal", "Notes are out of chronological order (intervals: 5, 1)")},
      {R"({"claim":"Left then sat","source":"obs","type":"temporal","noteIndices":[1,1]})",
       dropped("Left then sat", "temporal", "Notes are out of chronological order (intervals: 1, 1)")},
  });
}

TEST(NotesPath, KeepsNumbersFoundInTheirOwnSet) {
  // Both "%" and the word "percent" ask for a rate. The choice is made for each number, not for
  // the claim: in "12 times at 33.3 percent" 12 is looked up among the counts and 33.3 among the
  // rates. A quantitative claim without digits has nothing to look up and passes. Missing note
  // indices come back as an explicit null, whereas a missing quote leaves no key in the output.
  expect_cases(notes_record(), {
      {R"({"claim":"Hit in 30% of intervals","source":"obs","type":"quantitative"})",
       kept(R"({"claim":"Hit in 30% of intervals","source":"obs","type":"quantitative","noteIndices":null})")},
      {R"({"claim":"It happened 3 times","source":"obs","type":"quantitative"})",
       kept(R"({"claim":"It happened 3 times","source":"obs","type":"quantitative","noteIndices":null})")},
      {R"({"claim":"It occurred in 30 percent","source":"obs","type":"quantitative"})",
       kept(R"({"claim":"It occurred in 30 percent","source":"obs","type":"quantitative","noteIndices":null})")},
      {R"({"claim":"It occurred 12 times at 33.3 percent","source":"obs","type":"quantitative"})",
       kept(R"({"claim":"It occurred 12 times at 33.3 percent","source":"obs","type":"quantitative","noteIndices":null})")},
      {R"({"claim":"No digits here","source":"obs","type":"quantitative"})",
       kept(R"({"claim":"No digits here","source":"obs","type":"quantitative","noteIndices":null})")},
      // Numbers of other claim types are not checked on this path.
      {R"({"claim":"It happened 7 times","source":"obs","type":"event"})",
       kept(R"({"claim":"It happened 7 times","source":"obs","type":"event","noteIndices":null})")},
  });
  // An empty record does not switch the number check off; with no statistics to search, any number
  // in a quantitative claim is unbacked.
  EXPECT_EQ(check(Json::object(), R"([{"claim":"It happened 3 times","source":"obs","type":"quantitative"}])"),
            dropped("It happened 3 times", "quantitative", "Number 3 not found in source data"));
}

TEST(NotesPath, MatchesSupportingQuotesAgainstEveryRecordText) {
  // One matching part is enough when a quote holds several, whichever comes first, and the last
  // part may lack its closing mark. Entities such as &quot;, curly quotes, letter case and extra
  // spaces make no difference. The texts come from different places: the desk from the ABC entry,
  // the "no" from a log entry, the quiet room from the session notes. A blank quote counts as no
  // quote and passes, unlike one made only of quote marks.
  for (const char* quote : {R"(("Hit the desk twice") ("ran away"))", R"(("ran away") ("hit the desk twice)",
                            R"(He said &quot;no&quot; and left)", "He said \u201Cno\u201D and left",
                            R"(  HIT   the DESK )", R"("quiet room")", R"(   )"}) {
    // Building the claim as JSON lets dump() escape the quote marks that these values contain.
    const Json claim{{"claim", "He hit the desk"}, {"source", "obs"}, {"type", "event"}, {"quote", quote}};
    const std::string result = check(notes_record(), Json::array({claim}).dump());
    // The quote is echoed in the validated claim and differs each time, so only the empty drop
    // list is looked for.
    EXPECT_NE(result.find(R"("dropped":[])"), std::string::npos) << quote << " -> " << result;
  }
  // Without ABC entries a quote is not checked at all.
  Json without_abc = notes_record();
  // Log entries and session notes stay in the copy, which shows that the presence of "abcEntries"
  // alone turns the quote check on.
  without_abc.erase("abcEntries");
  EXPECT_EQ(check(without_abc, R"([{"claim":"He hit the desk","source":"obs","type":"event","quote":"kicked the door"}])"),
            kept(R"({"claim":"He hit the desk","source":"obs","type":"event","noteIndices":null,"quote":"kicked the door"})"));
  // With an empty list of ABC entries and no other texts, every quote fails.
  EXPECT_EQ(check(Json{{"abcEntries", Json::array()}},
                  R"([{"claim":"He hit the desk","source":"obs","type":"event","quote":"hit the desk"}])"),
            dropped("He hit the desk", "event", "Supporting quote does not match any cited entry"));
}

TEST(NotesPath, RewritesTemporalWording) {
  // The gap must exceed 10 to count as far apart: 26 - 15 = 11 rewrites both "Then" and "shortly
  // after", while 15 - 5 = 10 leaves the wording alone. "Always" is softened for temporal claims
  // citing one or two notes; three notes, no notes or another claim type leave it as it is.
  // Hedging "proves" to "suggests" is not tied to temporal claims, as the event claim shows. The
  // validated list carries the new wording, and the rewritten list pairs it with the original.
  expect_cases(notes_record(), {
      // Notes 3 and 4 lie 11 intervals apart: proximity wording goes, and the overgeneralisation
      // rewrite is skipped.
      {R"({"claim":"Then he always sat shortly after","source":"obs","type":"temporal","noteIndices":[3,4]})",
       R"({"validated":[{"claim":"later in the session he always sat later in the session","source":"obs","type":"temporal","noteIndices":[3,4]}],"dropped":[],"rewritten":[{"original":"Then he always sat shortly after","rewritten":"later in the session he always sat later in the session","reason":"Far-apart notes"}],"annotated":[]})"},
      // Far apart without proximity wording: the overgeneralisation rewrite runs.
      {R"({"claim":"He always sat","source":"obs","type":"temporal","noteIndices":[3,4]})",
       R"({"validated":[{"claim":"He in one observed instance sat","source":"obs","type":"temporal","noteIndices":[3,4]}],"dropped":[],"rewritten":[{"original":"He always sat","rewritten":"He in one observed instance sat","reason":"Overgeneralization from few notes"}],"annotated":[]})"},
      // Ten intervals apart change nothing.
      {R"({"claim":"He threw it shortly after","source":"obs","type":"temporal","noteIndices":[2,3]})",
       kept(R"({"claim":"He threw it shortly after","source":"obs","type":"temporal","noteIndices":[2,3]})")},
      {R"({"claim":"He always left the seat","source":"obs","type":"temporal","noteIndices":[1]})",
       R"({"validated":[{"claim":"He in one observed instance left the seat","source":"obs","type":"temporal","noteIndices":[1]}],"dropped":[],"rewritten":[{"original":"He always left the seat","rewritten":"He in one observed instance left the seat","reason":"Overgeneralization from few notes"}],"annotated":[]})"},
      // A single cited note, or none, skips the index checks.
      {R"({"claim":"He left","source":"obs","type":"temporal","noteIndices":[99]})",
       kept(R"({"claim":"He left","source":"obs","type":"temporal","noteIndices":[99]})")},
      {R"({"claim":"He always left","source":"obs","type":"temporal","noteIndices":[1,2,3]})",
       kept(R"({"claim":"He always left","source":"obs","type":"temporal","noteIndices":[1,2,3]})")},
      {R"({"claim":"He always left","source":"obs","type":"temporal"})",
       kept(R"({"claim":"He always left","source":"obs","type":"temporal","noteIndices":null})")},
      {R"({"claim":"He always left 3 times","source":"obs","type":"quantitative","noteIndices":[1]})",
       kept(R"({"claim":"He always left 3 times","source":"obs","type":"quantitative","noteIndices":[1]})")},
      {R"({"claim":"The record proves he left","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"The record suggests he left","source":"obs","type":"event","noteIndices":null}],"dropped":[],"rewritten":[{"original":"The record proves he left","rewritten":"The record suggests he left","reason":"Diagnostic/certainty language replaced with appropriate clinical hedging"}],"annotated":[]})"},
  });
}

TEST(NotesPath, AnnotatesCausalAndEmotionalWordingAndRetypesTheClaim) {
  // A flagged claim is kept, but its type becomes "interpretive", and the remark's "claimType"
  // preserves the type it came with. Causal wording is tested before emotional wording and only
  // one of them is recorded: "upset because of the task" contains both and gets the causal remark
  // alone.
  expect_cases(notes_record(), {
      {R"({"claim":"He left because of the noise","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"He left because of the noise","source":"obs","type":"interpretive","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He left because of the noise","claimType":"event","annotation":"Causal language detected"}]})"},
      {R"({"claim":"He was frustrated by the task","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"He was frustrated by the task","source":"obs","type":"interpretive","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He was frustrated by the task","claimType":"event","annotation":"Emotional attribution detected"}]})"},
      {R"({"claim":"He was upset because of the task","source":"obs","type":"quantitative"})",
       R"({"validated":[{"claim":"He was upset because of the task","source":"obs","type":"interpretive","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He was upset because of the task","claimType":"quantitative","annotation":"Causal language detected"}]})"},
      // The remark records the wording before hedging.
      {R"({"claim":"It proves he left due to noise","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"It suggests he left due to noise","source":"obs","type":"interpretive","noteIndices":null}],"dropped":[],"rewritten":[{"original":"It proves he left due to noise","rewritten":"It suggests he left due to noise","reason":"Diagnostic/certainty language replaced with appropriate clinical hedging"}],"annotated":[{"claim":"It proves he left due to noise","claimType":"event","annotation":"Causal language detected"}]})"},
  });
}

TEST(NotesPath, RemarksOnPossiblySelfStimulatoryBehaviour) {
  // The backslashes are meant literally: this text is spliced into expected JSON, where the quotes
  // around the behaviour name appear escaped.
  const std::string hum_remark =
      R"(The behavior \"Hum\" may be self-stimulatory and not disruptive. Consider whether it requires intervention.)";
  const std::string whistling_remark =
      R"(The behavior \"Whistling\" may be self-stimulatory and not disruptive. Consider whether it requires intervention.)";
  // The remark needs the behaviour's name as a whole word in any letter case, automatic evidence
  // that no other function exceeds, sufficient confidence and no harm tag. Tapping fails because
  // attention has 5 against 3, even though attention carries no confidence. "Spinning" stops the
  // walk only when the claim names it, since "Whistling at the window" still gets its remark from
  // the same record. The remark leaves the claim's type unchanged; in the last case it reads
  // "interpretive" because the emotional flag had already changed it.
  expect_cases(notes_record(), {
      {R"({"claim":"He would hum during reading","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"He would hum during reading","source":"obs","type":"event","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He would hum during reading","claimType":"event","annotation":")" +
           hum_remark + R"("}]})"},
      // A tie with the escape count still allows the remark; a non-object consequence has no tag.
      {R"({"claim":"Whistling at the window","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"Whistling at the window","source":"obs","type":"event","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"Whistling at the window","claimType":"event","annotation":")" +
           whistling_remark + R"("}]})"},
      // The first occurrence lies inside a word; insufficient confidence; a harm tag; attention leads.
      {R"({"claim":"Loud humming during reading","source":"obs","type":"event"})",
       kept(R"({"claim":"Loud humming during reading","source":"obs","type":"event","noteIndices":null})")},
      {R"({"claim":"Pacing near the door","source":"obs","type":"event"})",
       kept(R"({"claim":"Pacing near the door","source":"obs","type":"event","noteIndices":null})")},
      {R"({"claim":"Rocking in the chair","source":"obs","type":"event"})",
       kept(R"({"claim":"Rocking in the chair","source":"obs","type":"event","noteIndices":null})")},
      {R"({"claim":"Tapping the desk","source":"obs","type":"event"})",
       kept(R"({"claim":"Tapping the desk","source":"obs","type":"event","noteIndices":null})")},
      // A behaviour whose analysis has the wrong shape ends the walk before "Whistling".
      {R"({"claim":"Spinning and whistling","source":"obs","type":"event"})",
       kept(R"({"claim":"Spinning and whistling","source":"obs","type":"event","noteIndices":null})")},
      // The remark follows the retyping by the emotional flag.
      {R"({"claim":"He was upset while whistling","source":"obs","type":"event"})",
       R"({"validated":[{"claim":"He was upset while whistling","source":"obs","type":"interpretive","noteIndices":null}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He was upset while whistling","claimType":"event","annotation":"Emotional attribution detected"},{"claim":"He was upset while whistling","claimType":"interpretive","annotation":")" +
           whistling_remark + R"("}]})"},
  });
}

TEST(NotesPath, IsLeftForTheEntryChecksWhenNarrativeEntriesArePresent) {
  Json narrative = notes_record();
  // The list is empty on purpose: the key's presence selects the entry checks, and those do not
  // accept the 3 in "stats" as backing.
  narrative["narrativeEntries"] = Json::array();
  // On the notes path this quantitative claim passes; the entry checks find 3 in no record text.
  EXPECT_EQ(check(narrative, R"([{"claim":"It happened 3 times","source":"obs","type":"quantitative"}])"),
            dropped("It happened 3 times", "quantitative", "Number 3 not found in the observation record"));
}

TEST(NotesPath, KeepsEveryListInClaimOrder) {
  // The sources a to d identify each claim in the output. Dropping the first leaves b, c and d in
  // their order, and b appears twice, as validated with its new wording and as a rewrite.
  EXPECT_EQ(check(notes_record(), R"([{"claim":"It happened 7 times","source":"a","type":"quantitative"},
                                {"claim":"It proves it","source":"b","type":"event"},
                                {"claim":"It happened 3 times","source":"c","type":"quantitative"},
                                {"claim":"Nothing at 30 percent","source":"d","type":"quantitative"}])"),
            R"({"validated":[{"claim":"It suggests it","source":"b","type":"event","noteIndices":null},{"claim":"It happened 3 times","source":"c","type":"quantitative","noteIndices":null},{"claim":"Nothing at 30 percent","source":"d","type":"quantitative","noteIndices":null}],"dropped":[{"claim":"It happened 7 times","source":"a","type":"quantitative","reason":"Number 7 not found in source data"}],"rewritten":[{"original":"It proves it","rewritten":"It suggests it","reason":"Diagnostic/certainty language replaced with appropriate clinical hedging"}],"annotated":[]})");
  // Without claims the four lists are still written, as empty arrays.
  EXPECT_EQ(check(notes_record(), "[]"), R"({"validated":[],"dropped":[],"rewritten":[],"annotated":[]})");
}

}  // namespace
}  // namespace palisor::prompts

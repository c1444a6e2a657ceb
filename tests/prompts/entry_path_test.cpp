// Claims of a session recorded as narrative entries, checked against the entries they cite: every
// drop reason, rewrite and remark against one small record.
#include "claim_table.hpp"
#include "prompts/entry_checks.hpp"

#include <gtest/gtest.h>

namespace palisor::prompts {
namespace {

using testing::check;
using testing::dropped;
using testing::expect_cases;
using testing::kept;

// Parsed on the first call and then shared by the tests as a constant. A test that needs another
// record copies it and changes the copy. Claims cite entries by position counted from 1, so the
// order of the entries matters: moving or inserting one changes what the noteIndices in the cases
// below refer to.
const Json& record() {
  // The entries differ on purpose. Entry 2 has a wallSec unlike its elapsed value, entry 3 is
  // earlier than entry 2, entry 4 has no elapsed value, and entries 3, 5 and 6 carry no tags. In
  // the raw literal, \" reaches the JSON parser as written and becomes a quotation mark inside the
  // text.
  static const Json value = Json::parse(R"({
    "narrativeEntries": [
      {"elapsed": 10, "text": "He threw the pencil at the wall", "tags": ["Escape"]},
      {"elapsed": 200, "wallSec": 185, "text": "Left his seat, said \"because I hate it\" 3 times", "tags": ["peer"]},
      {"elapsed": 130, "text": "He sat down at 13:05"},
      {"wallSec": 140, "text": "Untimed note: he was upset", "tags": [" Attention "]},
      {"elapsed": 300, "text": "He refused the worksheet"},
      {"elapsed": 320, "text": "Immediately after the bell he stood"}
    ],
    "sessionNotes": "Teacher said he was \"gonna\" leave. Bell rang just before lunch.",
    "narrativeStats": {"totalEntries": 6, "tagCounts": {"Escape": 1}},
    "resolvedElapsedSec": 2700,
    "observationDate": "May 6, 2024",
    "observationTime": "9:00-9:45"
  })");
  return value;
}

// A kept event claim with its citations and quote and nothing else.
std::string kept_event(const std::string& claim, const std::string& cited, const std::string& quote) {
  // The pieces are pasted in without JSON escaping, so claim and quote must not contain quotation
  // marks or backslashes. The cited argument is the array as compact JSON text, for example [2,2].
  // The order of the fields is part of the comparison.
  return kept(R"({"claim":")" + claim + R"(","source":"obs","type":"event","noteIndices":)" + cited +
              R"(,"quote":")" + quote + R"("})");
}

// A claim that breaks several rules gets one reason, so the cases also fix which check wins. The
// interpretive claim citing entry 99 is dropped for its type, not for the index. In [1,9] the
// valid entry 1 does not help, and the reason names entry 9.
TEST(EntryPath, DropsWithEachReason) {
  // Each claim is run alone, so no case influences another. Citing 3 before 1 drops the temporal
  // claim because entry 3 is at 130 seconds and entry 1 at 10. The event claim citing [2,1] is
  // dropped over its order too, but with the reason tied to its "Shortly after" wording. A quote
  // consisting of only a stamp and a bracket group counts as no quote. "he sat down" is real text
  // but belongs to entry 3, so citing entry 1 fails.
  expect_cases(record(), {
      {R"({"claim":"He was bored","source":"obs","type":"interpretive","noteIndices":[99]})",
       dropped("He was bored", "interpretive", "Interpretive claims are not used for narrative sessions")},
      {R"({"claim":"He left","source":"obs","type":"temporal","noteIndices":[1,9],"quote":"threw"})",
       dropped("He left", "temporal", "Entry index 9 does not exist (6 entries total)")},
      {R"({"claim":"He left","source":"obs","type":"event","noteIndices":[0]})",
       dropped("He left", "event", "Entry index 0 does not exist (6 entries total)")},
      {R"({"claim":"He left","source":"obs","type":"event"})",
       dropped("He left", "event", "Claim cites no observation entry")},
      {R"({"claim":"He left","source":"obs","type":"quantitative","noteIndices":[7]})",
       dropped("He left", "quantitative", "Entry index 7 does not exist (6 entries total)")},
      {R"({"claim":"He threw it","source":"obs","type":"event","noteIndices":[1]})",
       dropped("He threw it", "event", "Claim carries no supporting quote")},
      {R"({"claim":"He threw it","source":"obs","type":"event","noteIndices":[1],"quote":" \t "})",
       dropped("He threw it", "event", "Claim carries no supporting quote")},
      {R"({"claim":"He threw it","source":"obs","type":"event","noteIndices":[1],"quote":"0:10 \u2014 [stamp only]"})",
       dropped("He threw it", "event", "Claim carries no supporting quote")},
      {R"({"claim":"He threw it","source":"obs","type":"event","noteIndices":[1],"quote":"threw the book"})",
       dropped("He threw it", "event", "Supporting quote does not match any cited entry")},
      {R"({"claim":"He sat","source":"obs","type":"event","noteIndices":[1],"quote":"he sat down"})",
       dropped("He sat", "event", "Supporting quote does not match any cited entry")},
      {R"({"claim":"He threw it","source":"obs","type":"temporal","noteIndices":[3,1],"quote":"threw the pencil"})",
       dropped("He threw it", "temporal", "Entries are out of chronological order (entry order: 3, 1)")},
      {R"({"claim":"He threw the pencil shortly after the prompt","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       dropped("He threw the pencil shortly after the prompt", "event",
               "Clock-proximity wording is not supported by the cited entries")},
      {R"({"claim":"Just before lunch the bell rang","source":"obs","type":"summary"})",
       dropped("Just before lunch the bell rang", "summary", "Clock-proximity wording is not supported by the cited entries")},
      {R"({"claim":"Shortly after, he threw the pencil.","source":"obs","type":"event","noteIndices":[2,1],"quote":"threw the pencil"})",
       dropped("Shortly after, he threw the pencil.", "event", "Timestamp order disagrees with entry order")},
      {R"({"claim":"At 3:05 he threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       dropped("At 3:05 he threw the pencil", "event", "Clock reference 3:05 does not match a cited entry's timestamp")},
      // "13:05" in the cited entry does not back "3:05".
      {R"({"claim":"At 3:05 he sat down","source":"obs","type":"event","noteIndices":[3],"quote":"he sat down"})",
       dropped("At 3:05 he sat down", "event", "Clock reference 3:05 does not match a cited entry's timestamp")},
      {R"({"claim":"He threw the pencil 4 times","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       dropped("He threw the pencil 4 times", "event", "Number 4 not found in the observation record")},
      // 3 stands only in an entry the claim does not cite.
      {R"({"claim":"He threw the pencil 3 times","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       dropped("He threw the pencil 3 times", "event", "Number 3 not found in the observation record")},
      {R"({"claim":"He refused the worksheet because he was tired","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"})",
       dropped("He refused the worksheet because he was tired", "event",
               "Unsupported causal language not present in the observation record")},
      // Quoted words of an entry back nothing.
      {R"({"claim":"He left his seat because he hated it","source":"obs","type":"event","noteIndices":[2],"quote":"left his seat"})",
       dropped("He left his seat because he hated it", "event",
               "Unsupported causal language not present in the observation record")},
      {R"({"claim":"He refused the worksheet and was angry","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"})",
       dropped("He refused the worksheet and was angry", "event",
               "Unsupported emotional language not present in the observation record")},
      {R"({"claim":"He refused the worksheet, a sign of ADHD","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"})",
       dropped("He refused the worksheet, a sign of ADHD", "event",
               "Unsupported function language not present in the observation record")},
  });
}

// Matching is looser than what is written out. Case, the bracket group and &quot; entities do not
// prevent a match, yet they stay in the kept quote as the claim gave them. Only a leading stamp,
// with the blanks before it, is removed from the output.
TEST(EntryPath, StripsTheEntryStampAndBracketGroupFromQuotes) {
  // The stamp in the first quote need not fit the entry: 2:15 is accepted for entry 1, which is at
  // 10 seconds. The last case also shows that citing an entry twice is allowed and that both
  // citations are kept.
  expect_cases(record(), {
      {"{\"claim\":\"He threw the pencil\",\"source\":\"obs\",\"type\":\"event\",\"noteIndices\":[1],"
       "\"quote\":\"  2:15 \u2014 He THREW the pencil [antecedent]\"}",
       kept_event("He threw the pencil", "[1]", "He THREW the pencil [antecedent]")},
      // Without a stamp the quote stays exactly as given.
      {R"({"claim":"He threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":" threw the pencil [a] "})",
       kept_event("He threw the pencil", "[1]", " threw the pencil [a] ")},
      {R"({"claim":"He left his seat","source":"obs","type":"event","noteIndices":[2,2],"quote":"SAID &quot;because I hate it&quot;"})",
       kept_event("He left his seat", "[2,2]", "SAID &quot;because I hate it&quot;")},
  });
}

// How strictly citations are checked depends on the claim type. A causal claim may cite entry 99
// and still pass, and a quantitative claim may have an empty list, though the drop cases show that
// it fails if it names an entry that does not exist.
TEST(EntryPath, PassesCitationsThatAreNotStrict) {
  // The record's totals back the numbers in the second claim: totalEntries is 6, and 2700 seconds
  // / 60 = 45 minutes. In the third, 2 followed by 2 is not out of order, and the quote only has
  // to match the cited entry; it is not compared with the claim's wording.
  expect_cases(record(), {
      {R"({"claim":"He left the room","source":"obs","type":"causal","noteIndices":[99]})",
       kept(R"({"claim":"He left the room","source":"obs","type":"causal","noteIndices":[99]})")},
      {R"({"claim":"There were 6 entries over 45 minutes","source":"obs","type":"quantitative","noteIndices":[]})",
       kept(R"({"claim":"There were 6 entries over 45 minutes","source":"obs","type":"quantitative","noteIndices":[]})")},
      {R"({"claim":"He threw it","source":"obs","type":"temporal","noteIndices":[2,2],"quote":"left his seat"})",
       kept(R"({"claim":"He threw it","source":"obs","type":"temporal","noteIndices":[2,2],"quote":"left his seat"})")},
  });
}

// The outcome depends on the gap between the cited entries and on where the phrase stands. A
// phrase that ends its clause can be replaced by sequence wording. One that runs on, as in
// "shortly after the prompt", stays and gets a remark instead, because replacing it would break
// the sentence.
TEST(EntryPath, AdjustsOrRemarksOnClockProximityWording) {
  // Entries 1 and 3 are 130 - 10 = 120 seconds apart, which is still close enough. Entries 1 and 5
  // are 290 apart, and entries 1 and 2 exceed two minutes by either of entry 2's times. Entry 4
  // counts as untimed although it has a wallSec. "Immediately after" in entry 6 backs "right
  // after", so the words need not be the same. The context claim gave no noteIndices and comes
  // back with null.
  expect_cases(record(), {
      {R"({"claim":"Shortly after, he threw the pencil.","source":"obs","type":"event","noteIndices":[1,2],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"later in the session, he threw the pencil.","source":"obs","type":"event","noteIndices":[1,2],"quote":"threw the pencil"}],"dropped":[],"rewritten":[{"original":"Shortly after, he threw the pencil.","rewritten":"later in the session, he threw the pencil.","reason":"Far-apart timestamps"}],"annotated":[]})"},
      // 120 seconds apart change nothing.
      {R"({"claim":"Shortly after, he threw the pencil.","source":"obs","type":"event","noteIndices":[1,3],"quote":"threw the pencil"})",
       kept_event("Shortly after, he threw the pencil.", "[1,3]", "threw the pencil")},
      {R"({"claim":"He threw the pencil shortly after the prompt","source":"obs","type":"event","noteIndices":[1,5],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"He threw the pencil shortly after the prompt","source":"obs","type":"event","noteIndices":[1,5],"quote":"threw the pencil"}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He threw the pencil shortly after the prompt","claimType":"event","annotation":"Clock-proximity wording spans more than two minutes between the cited entries"}]})"},
      // An untimed cited entry: sequence wording.
      {R"({"claim":"He threw the pencil minutes later.","source":"obs","type":"event","noteIndices":[1,4],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"He threw the pencil later in the session.","source":"obs","type":"event","noteIndices":[1,4],"quote":"threw the pencil"}],"dropped":[],"rewritten":[{"original":"He threw the pencil minutes later.","rewritten":"He threw the pencil later in the session.","reason":"Clock-proximity wording adjusted to sequence wording"}],"annotated":[]})"},
      // Backed by a cited entry's own wording, or for context claims by the session notes.
      {R"({"claim":"He stood right after the bell","source":"obs","type":"event","noteIndices":[6],"quote":"he stood"})",
       kept_event("He stood right after the bell", "[6]", "he stood")},
      {R"({"claim":"Just before lunch the bell rang","source":"obs","type":"context"})",
       kept(R"({"claim":"Just before lunch the bell rang","source":"obs","type":"context","noteIndices":null})")},
  });
}

// A clock reference passes if one source has exactly that time: the stamp of a cited entry, the
// text of a cited entry, the observation time or the session notes.
TEST(EntryPath, BacksClockReferencesByStampTextOrObservationTime) {
  // Entry 2's stamp comes from wallSec, 185 = 3 * 60 + 5, and not from elapsed, where 200 would
  // give 3:20. Entry 1 has no wallSec, so its elapsed 10 gives 0:10. In the last case 0:10 is
  // backed by entry 1 and the 3 by the text of entry 2. Its order [2,1] does no harm, because this
  // event claim has no proximity wording.
  expect_cases(record(), {
      // The entry stamp of entry 2 (185 s) is 3:05; neither 3 nor 05 is then read as a number.
      {R"({"claim":"At 3:05 he left his seat","source":"obs","type":"event","noteIndices":[2],"quote":"left his seat"})",
       kept_event("At 3:05 he left his seat", "[2]", "left his seat")},
      {R"({"claim":"At 13:05 he sat down","source":"obs","type":"event","noteIndices":[3],"quote":"he sat down"})",
       kept_event("At 13:05 he sat down", "[3]", "he sat down")},
      {R"({"claim":"At 9:00 he threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       kept_event("At 9:00 he threw the pencil", "[1]", "threw the pencil")},
      {R"({"claim":"He left his seat 3 times by 0:10","source":"obs","type":"event","noteIndices":[2,1],"quote":"left his seat"})",
       kept_event("He left his seat 3 times by 0:10", "[2,1]", "left his seat")},
  });
  // A copy, so that the shared record keeps its value for the other tests.
  Json later = record();
  // JSON positions start at 0, so [1] is the entry that claims cite as 2. 186 seconds makes the
  // stamp 3:06, and a difference of one second is enough to lose the backing.
  later["narrativeEntries"][1]["wallSec"] = 186;
  EXPECT_EQ(check(later, R"([{"claim":"At 3:05 he left his seat","source":"obs","type":"event","noteIndices":[2],"quote":"left his seat"}])"),
            dropped("At 3:05 he left his seat", "event", "Clock reference 3:05 does not match a cited entry's timestamp"));

  // A decimal digit outside ASCII right after the clock text in the notes is part of a longer
  // number, so the notes do not back the reference; a letter there does not matter.
  for (const auto& [notes, backed] : {std::pair{"at 3:07\u0663", false}, std::pair{"at 3:07h", true}}) {
    // A fresh copy in each round, so the notes of one round cannot back the claim of the next.
    Json unicode = record();
    // The notes are the only place where 3:07 can be found, since the cited entry 2 is stamped
    // 3:05. The result therefore depends on the character after the time alone.
    unicode["sessionNotes"] = notes;
    const std::string claim = R"([{"claim":"At 3:07 he left his seat","source":"obs","type":"event","noteIndices":[2],"quote":"left his seat"}])";
    // The kept case also shows that session notes may back a clock reference in an event claim,
    // not just in a context claim.
    EXPECT_EQ(check(unicode, claim),
              backed ? kept_event("At 3:07 he left his seat", "[2]", "left his seat")
                     : dropped("At 3:07 he left his seat", "event",
                               "Clock reference 3:07 does not match a cited entry's timestamp"))
        << notes;
  }
}

// Wording that would drop a claim if the record had no basis for it is kept with a remark if there
// is one. The remarks leave the claim's text unchanged and come one per finding, so the same
// remark can appear twice for one claim.
TEST(EntryPath, RemarksOnInterpretiveWordingTheRecordEchoes) {
  const std::string echo =
      "Interpretive language echoes the observation record \u2014 attribute it to the observer rather than stating it as fact";
  const std::string intent = "Intent verb \u2014 confirm the record states the direction or expectation it presumes";
  // Tags count as part of the record. Entry 4 backs "upset" by its text and "attention-seeking" by
  // its tag " Attention ", whose blanks do not matter, and this gives two equal remarks. "refused"
  // gets the intent remark although entry 5 uses the very same word.
  expect_cases(record(), {
      {R"({"claim":"He threw the pencil because of the task","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"He threw the pencil because of the task","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He threw the pencil because of the task","claimType":"event","annotation":")" + echo + R"("}]})"},
      {R"({"claim":"He was upset and attention-seeking","source":"obs","type":"event","noteIndices":[4],"quote":"he was upset"})",
       R"({"validated":[{"claim":"He was upset and attention-seeking","source":"obs","type":"event","noteIndices":[4],"quote":"he was upset"}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He was upset and attention-seeking","claimType":"event","annotation":")" + echo + R"("},{"claim":"He was upset and attention-seeking","claimType":"event","annotation":")" + echo + R"("}]})"},
      {R"({"claim":"He refused the worksheet","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"})",
       R"({"validated":[{"claim":"He refused the worksheet","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He refused the worksheet","claimType":"event","annotation":")" + intent + R"("}]})"},
  });
  Json notes = record();
  // Replaces the notes with a sentence that contains none of the claim's own reason.
  notes["sessionNotes"] = "He wanted to avoid the task";
  // With the original notes this same claim is dropped for causal language. Here the notes give a
  // motive, and that is enough, even though "tired" appears nowhere in the record: the kind of
  // wording is checked, not the stated cause. The causal remark comes before the intent remark.
  EXPECT_EQ(check(notes, R"([{"claim":"He refused the worksheet because he was tired","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"}])"),
            R"({"validated":[{"claim":"He refused the worksheet because he was tired","source":"obs","type":"event","noteIndices":[5],"quote":"refused the worksheet"}],"dropped":[],"rewritten":[],"annotated":[{"claim":"He refused the worksheet because he was tired","claimType":"event","annotation":")" + echo + R"("},{"claim":"He refused the worksheet because he was tired","claimType":"event","annotation":")" + intent + R"("}]})");
}

// Both changes keep the claim and list the old and new wording under "rewritten". The hedge
// replaces the certainty word alone and leaves the rest of the sentence as it was.
TEST(EntryPath, HedgesAndRewritesOvergeneralisation) {
  // The rewrite of "always" looks at the claim type and the length of the citation list. A
  // temporal claim citing [1,5] is rewritten. [1,1,5] is not, although it names only two different
  // entries, so repeated citations count. The event claim citing a single entry is left alone.
  expect_cases(record(), {
      {R"({"claim":"It proves he threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"It suggests he threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"}],"dropped":[],"rewritten":[{"original":"It proves he threw the pencil","rewritten":"It suggests he threw the pencil","reason":"Diagnostic/certainty language replaced with appropriate clinical hedging"}],"annotated":[]})"},
      {R"({"claim":"He always threw the pencil","source":"obs","type":"temporal","noteIndices":[1,5],"quote":"threw the pencil"})",
       R"({"validated":[{"claim":"He in one observed instance threw the pencil","source":"obs","type":"temporal","noteIndices":[1,5],"quote":"threw the pencil"}],"dropped":[],"rewritten":[{"original":"He always threw the pencil","rewritten":"He in one observed instance threw the pencil","reason":"Overgeneralization from few entries"}],"annotated":[]})"},
      {R"({"claim":"He always threw the pencil","source":"obs","type":"temporal","noteIndices":[1,1,5],"quote":"threw the pencil"})",
       kept(R"({"claim":"He always threw the pencil","source":"obs","type":"temporal","noteIndices":[1,1,5],"quote":"threw the pencil"})")},
      {R"({"claim":"He always threw the pencil","source":"obs","type":"event","noteIndices":[1],"quote":"threw the pencil"})",
       kept_event("He always threw the pencil", "[1]", "threw the pencil")},
  });
}

// Proximity wording is handled before numbers, so a claim can be changed first and dropped
// afterwards. The rewrite then stays listed and the dropped claim appears in its new wording. A
// remark made on the way is discarded, and that claim is listed with its original text.
TEST(EntryPath, KeepsRewritesButNotRemarksOfALaterDrop) {
  expect_cases(record(), {
      {R"({"claim":"He threw the pencil minutes later, 4 times.","source":"obs","type":"event","noteIndices":[1,4],"quote":"threw the pencil"})",
       R"({"validated":[],"dropped":[{"claim":"He threw the pencil later in the session, 4 times.","source":"obs","type":"event","reason":"Number 4 not found in the observation record"}],"rewritten":[{"original":"He threw the pencil minutes later, 4 times.","rewritten":"He threw the pencil later in the session, 4 times.","reason":"Clock-proximity wording adjusted to sequence wording"}],"annotated":[]})"},
      {R"({"claim":"He threw the pencil shortly after the prompt 4 times","source":"obs","type":"event","noteIndices":[1,5],"quote":"threw the pencil"})",
       dropped("He threw the pencil shortly after the prompt 4 times", "event", "Number 4 not found in the observation record")},
  });
}

TEST(EntryPath, RefusesEveryStrictClaimWhenThereAreNoEntries) {
  // An empty array still selects the entry checks, and the other record fields may be left out.
  const Json empty{{"narrativeEntries", Json::array()}};
  // A missing citation list is reported as such, even though no citation could have been valid.
  EXPECT_EQ(check(empty, R"([{"claim":"He left","source":"obs","type":"temporal"}])"),
            dropped("He left", "temporal", "Claim cites no observation entry"));
  // With zero entries even index 1 is out of range, so neither way of citing lets such a claim
  // through.
  EXPECT_EQ(check(empty, R"([{"claim":"He left","source":"obs","type":"event","noteIndices":[1]}])"),
            dropped("He left", "event", "Entry index 1 does not exist (0 entries total)"));
}

// The star opens the outer result, and the value inside is itself optional: the new text, or
// nullopt when nothing is to be changed.
TEST(RewriteClockProximity, ReplacesOnlyWhenEveryPhraseEndsAClause) {
  // The comma ends the clause. The replacement is always lower case, so a sentence that began with
  // the phrase loses its capital letter.
  EXPECT_EQ(*rewrite_clock_proximity("Shortly after, he left."), "later in the session, he left.");
  // "the bell" depends on the phrase, so replacing it would leave words without a connection.
  EXPECT_EQ(*rewrite_clock_proximity("He left shortly after the bell"), std::nullopt);
  // A semicolon, a colon and the end of the text all close a clause. Phrases with a number or in
  // capitals are recognised, and all three are replaced in one call.
  EXPECT_EQ(*rewrite_clock_proximity("Soon after; 3 seconds later: A FEW MINUTES LATER"),
            "later in the session; later in the session: later in the session");
  // All or nothing: the first phrase ends its clause and could be replaced, but the second runs
  // on, so the whole text is left alone.
  EXPECT_EQ(*rewrite_clock_proximity("Just before. Then just before the bell"), std::nullopt);
  // A text without such a phrase gives the same nullopt as one that cannot be rewritten, so this
  // result alone does not tell the two apart.
  EXPECT_EQ(*rewrite_clock_proximity("He left."), std::nullopt);
}

}  // namespace
}  // namespace palisor::prompts

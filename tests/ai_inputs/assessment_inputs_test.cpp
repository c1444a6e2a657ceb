// The cross-session summary input and the FBA inputs (evidence records, hypothesis, section and
// descriptive digests): full examples in both forms, minimal examples, the first faulty field.
#include "ai_inputs/cross_session_input.hpp"
#include "ai_inputs/fba_evidence.hpp"
#include "ai_inputs/fba_hypothesis_input.hpp"
#include "ai_inputs/fba_prose_inputs.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace palisor::ai_inputs {
namespace {

using testing::outcome;
using testing::read_both_forms;
using testing::read_ok;

// The two texts describe the same input, one by key and one by position, and each holds some
// nested rows in the other form: the second level change is an array in the object text and an
// object in the array text. In an array the place alone names the field, so the elements follow
// the declared order of the twelve fields. The key `extra` belongs to no field and must not cause
// a refusal. The behavior row has min 90 above max 10, which shows that reading does not compare
// the two.
TEST(CrossSessionSummaryInput, ReadsAFullExampleInBothForms) {
  const auto input = read_both_forms<CrossSessionSummaryInput>(
      R"({"studentName":"Ana","studentPronouns":"she/her","dateRange":"2024-01-08 to 2024-03-01","sessionCount":12,
          "phaseStats":[{"phase":"Baseline","startDate":"2024-01-08","endDate":"2024-01-31","sessionCount":5,
                         "behaviors":[{"name":"Hitting","mean":150,"sd":4.5,"min":90,"max":10,"n":4294967295}],
                         "regression":[{"name":"Hitting","direction":"decreasing","slope":-1.5}]}],
          "pndData":[{"name":"Hitting","pnd":80,"fromPhase":"Baseline","toPhase":"Intervention"}],
          "levelChanges":[{"name":"Hitting","direction":"down","percentChange":-40,"fromPhase":"Baseline","toPhase":"Intervention"},
                          ["Yelling","flat",null,"Baseline","Intervention"]],
          "abcChainData":[{"behavior":"Hitting","total":9,"topChain":{"pair":"demand -> escape","count":5},
                           "antecedents":[null,"demand",{}],"consequences":[{"tag":"removed","count":3}]}],
          "baselineNarrative":"Frequent at first","sessionDigests":[{"date":"2024-01-08","digest":"Calm","context":"Math"},{}],
          "mode":"intervention","providerTier":"local","extra":[{"x":1}]})",
      R"(["Ana","she/her","2024-01-08 to 2024-03-01",12,
          [["Baseline","2024-01-08","2024-01-31",5,[["Hitting",150,4.5,90,10,4294967295]],[["Hitting","decreasing",-1.5]]]],
          [["Hitting",80,"Baseline","Intervention"]],
          [["Hitting","down",-40,"Baseline","Intervention"],{"name":"Yelling","direction":"flat","fromPhase":"Baseline","toPhase":"Intervention"}],
          [["Hitting",9,{"pair":"demand -> escape","count":5},[null,"demand",{}],[{"tag":"removed","count":3}]]],
          "Frequent at first",[["2024-01-08","Calm","Math"],[null,null,null]],
          "intervention","local"])");
  // The list is optional. ASSERT ends the test here, where EXPECT would go on and dereference an
  // empty optional.
  ASSERT_TRUE(input.phase_stats);
  const auto& stat = input.phase_stats->at(0).behaviors->at(0);
  // The count 4294967295 is the largest u32 and so the top of the accepted range; 4294967296 is
  // refused further down. The mean is written as the integer 150 and still lands in a double.
  EXPECT_EQ(stat, (CrossSessionBehaviorStat{"Hitting", 150.0, 4.5, 90.0, 10.0, 4294967295u}));
  // Counts are held in 64 bits: summing two of the largest never wraps.
  EXPECT_EQ(stat.n + stat.n, 8589934590u);
  // The object text has null in this place and the array text leaves the key out. Both must end as
  // an unset optional and not as 0, which would be a real percentage.
  EXPECT_EQ(input.level_changes->at(1).percent_change, std::nullopt);
  const auto& chain = input.abc_chain_data->at(0);
  // The top chain stays as parsed JSON, so it is compared with a JSON value and not with a struct.
  EXPECT_EQ(chain.top_chain, Json::parse(R"({"pair":"demand -> escape","count":5})"));
  ASSERT_TRUE(chain.antecedents);
  // A null in the list stays an element of its own. Dropping it would move "demand" from index 1
  // to index 0.
  EXPECT_TRUE(chain.antecedents->at(0).is_null());
  // This entry is {} in one text and three nulls in the other, so a missing key and a null must
  // give the same unset field.
  EXPECT_EQ(input.session_digests->at(1), SessionDigestEntry{});
  EXPECT_EQ(input.mode, "intervention");
}

// Just the student's name is needed. In an object the other keys can be left out, but in an array
// the other eleven places must be filled, here with null; the refusal test has such an array with
// one null fewer.
TEST(CrossSessionSummaryInput, ReadsMinimalExamples) {
  CrossSessionSummaryInput minimal;
  minimal.student_name = "Ana";
  EXPECT_EQ(read_ok<CrossSessionSummaryInput>(R"({"studentName":"Ana"})"), minimal);
  EXPECT_EQ(read_ok<CrossSessionSummaryInput>(R"(["Ana",null,null,null,null,null,null,null,null,null,null,null])"),
            minimal);
  // Null lists must leave the phase equal to one that had nothing but its name set.
  PhaseStatInput phase;
  phase.phase = "B";
  EXPECT_EQ(read_ok<PhaseStatInput>(R"({"phase":"B","behaviors":null,"regression":null})"), phase);
  // The explicit total of 0 is compared with a new AbcChainInput whose total was never assigned
  // here, so the struct itself has to start that member at 0.
  AbcChainInput chain;
  chain.behavior = "b";
  EXPECT_EQ(read_ok<AbcChainInput>(R"({"behavior":"b","total":0,"topChain":null})"), chain);
  EXPECT_EQ(read_ok<SessionDigestEntry>(R"({})"), SessionDigestEntry{});
  // An empty list is not the same as no list: the optional is set and holds zero phases, whereas a
  // missing key leaves it unset, as in `minimal` above.
  EXPECT_EQ(read_ok<CrossSessionSummaryInput>(R"({"studentName":"Ana","phaseStats":[]})").phase_stats,
            std::vector<PhaseStatInput>{});
}

// Each row pairs a reader and a JSON text with the exact message. For a u32, wrong numbers fall
// into two kinds: a whole number out of range, such as -1 or 4294967296, is an invalid value,
// while 2.5 is an invalid type. The struct name in a message need not be the C++ name:
// CrossSessionBehaviorStat appears as `BehaviorStat`, so the message text has to be kept when the
// type is renamed.
TEST(CrossSessionSummaryInput, RefusesTheFirstFaultyField) {
  // Faults in nested rows come out with the inner message alone and no path: a phase whose
  // behavior lacks `sd` gives just "missing field `sd`". The last rows fix the array length.
  // Eleven elements fail because index 11 has none, even though a null would do there, and
  // thirteen fail because one is left over.
  testing::expect_outcomes({
      {outcome<CrossSessionSummaryInput>, R"({"studentPronouns":"x","sessionCount":3})", "missing field `studentName`"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":null})", "invalid type: null, expected a string"},
      {outcome<CrossSessionSummaryInput>, R"(5)", "invalid type: integer `5`, expected struct CrossSessionSummaryInput"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":"A","sessionCount":-1})",
       "invalid value: integer `-1`, expected u32"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":"A","sessionCount":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":"A","sessionCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":"A","phaseStats":[null]})",
       "invalid type: null, expected struct PhaseStatInput"},
      {outcome<CrossSessionSummaryInput>, R"({"studentName":"A","phaseStats":[{"phase":"B","behaviors":[{"name":"h","mean":1,"min":0,"max":2,"n":1}]}]})",
       "missing field `sd`"},
      {outcome<CrossSessionBehaviorStat>, R"({"name":"h","mean":1,"sd":1,"min":0,"max":2})", "missing field `n`"},
      {outcome<CrossSessionBehaviorStat>, R"({"name":"h","mean":1,"sd":1,"min":0,"max":2,"n":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {outcome<CrossSessionBehaviorStat>, R"([])", "invalid length 0, expected struct BehaviorStat with 6 elements"},
      {outcome<TrendStat>, R"({"name":"h","direction":"up","slope":"1.5"})",
       "invalid type: string \"1.5\", expected f64"},
      {outcome<LevelChangeInput>, R"({"name":"h","fromPhase":"a","toPhase":"b"})", "missing field `direction`"},
      {outcome<PndInput>, R"({"name":"h","fromPhase":"a","toPhase":"b"})", "missing field `pnd`"},
      {outcome<AbcChainInput>, R"({"behavior":"b","total":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {outcome<AbcChainInput>, R"({"behavior":"b","total":3.5})", "invalid type: floating point `3.5`, expected u32"},
      {outcome<AbcChainInput>, R"({"total":1})", "missing field `behavior`"},
      {outcome<SessionDigestEntry>, R"([])", "invalid length 0, expected struct SessionDigestEntry with 3 elements"},
      {outcome<CrossSessionSummaryInput>, R"(["A",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct CrossSessionSummaryInput with 12 elements"},
      {outcome<CrossSessionSummaryInput>, R"(["A",null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {outcome<CrossSessionSummaryInput>, R"([1,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid type: integer `1`, expected a string"},
  });
}

// Two kinds of record meet here. The fields of SessionDefinition may be null, but its array needs
// all four places. HypothesisEventRow has plain strings that default to empty, so its array may
// stop early, yet a null in it is refused.
TEST(FbaEvidence, ReadsFullAndMinimalExamples) {
  EXPECT_EQ(read_both_forms<SessionDefinition>(
                R"({"sessionId":"s1","date":"2024-03-05","sessionRef":"S1","definition":"Hits with an open hand"})",
                R"(["s1","2024-03-05","S1","Hits with an open hand"])"),
            (SessionDefinition{"s1", "2024-03-05", "S1", "Hits with an open hand"}));
  // A struct with one field is still wrapped: its array form is ["During math"] and not the bare
  // string.
  EXPECT_EQ(read_both_forms<HypothesisStatement>(R"({"anchor":"During math"})", R"(["During math"])"),
            HypothesisStatement{"During math"});
  EXPECT_EQ(read_both_forms<HypothesisEventRow>(R"({"before":"Demand","behavior":"Hit","after":"Removed"})",
                                                R"(["Demand","Hit","Removed"])"),
            (HypothesisEventRow{"Demand", "Hit", "Removed"}));
  // The first element is itself a list, hence the double bracket. The count is signed, so -1 is
  // read as it stands.
  EXPECT_EQ(read_both_forms<HypothesisMixedAlternative>(R"({"proses":["peer attention","adult attention"],"count":-1})",
                                                        R"([["peer attention","adult attention"],-1])"),
            (HypothesisMixedAlternative{{"peer attention", "adult attention"}, -1}));

  // No key is needed here. The empty object and the four nulls of the next check both give a
  // record with nothing set.
  EXPECT_EQ(read_ok<SessionDefinition>(R"({})"), SessionDefinition{});
  EXPECT_EQ(read_ok<SessionDefinition>(R"([null,null,null,null])"), SessionDefinition{});
  EXPECT_EQ(read_ok<HypothesisEventRow>(R"({})"), HypothesisEventRow{});
  EXPECT_EQ(read_ok<HypothesisEventRow>(R"([])"), HypothesisEventRow{});
  // The one element fills `before`, and the two places without an element become empty strings.
  EXPECT_EQ(read_ok<HypothesisEventRow>(R"(["Demand"])"), (HypothesisEventRow{"Demand", "", ""}));
}

// Null is not a way to ask for the default: {} gives an empty `before`, but {"before":null} is
// refused. The same holds for an item of `proses`, which is a list of plain strings.
TEST(FbaEvidence, RefusesTheFirstFaultyField) {
  // The length messages differ by cause. Four elements for an event row are one too many, so fewer
  // are expected. Three for a SessionDefinition are one too few, so the message names the struct
  // and its size. The noun follows the size: "1 element" for HypothesisStatement, "4 elements" for
  // SessionDefinition.
  testing::expect_outcomes({
      {outcome<HypothesisEventRow>, R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {outcome<HypothesisEventRow>, R"({"before":null})", "invalid type: null, expected a string"},
      {outcome<HypothesisEventRow>, R"("a")", "invalid type: string \"a\", expected struct HypothesisEventRow"},
      {outcome<SessionDefinition>, R"([null,null,null])", "invalid length 3, expected struct SessionDefinition with 4 elements"},
      {outcome<HypothesisStatement>, R"({})", "missing field `anchor`"},
      {outcome<HypothesisStatement>, R"([])", "invalid length 0, expected struct HypothesisStatement with 1 element"},
      {outcome<HypothesisMixedAlternative>, R"({"proses":[],"count":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {outcome<HypothesisMixedAlternative>, R"({"count":1})", "missing field `proses`"},
      {outcome<HypothesisMixedAlternative>, R"({"proses":["a",null],"count":1})", "invalid type: null, expected a string"},
  });
}

// Sets all 31 fields and adds `trend`, which this struct does not have and which must be skipped
// together with its nested value. The lists whose names start with `statement` hold two items
// each, like `statements` itself, with null or an empty list where there is nothing to say. The
// lengths are not compared in reading: `rivalLabels` has one item while `rivalConsequences`,
// `rivalTies` and `rivalPayoffs` have two.
constexpr const char* kHypothesisObject = R"({
    "firstName":"Ana","studentPronouns":"she/her","behavior":"Hitting","definition":"Open-hand contact",
    "definitionHistory":[{"sessionRef":"S1","definition":"Contact"}],"eventCount":14,"sessionCount":5,
    "settings":["Math","Recess"],"primaryFunc":"escape","conditionClause":"when asked to write","mode":"context_split",
    "statements":[{"anchor":"During math"},["At recess"]],"rivalLabels":["attention"],
    "topAntecedentProse":"a writing demand","topConsequence":"removal from the task",
    "eventRows":[{"before":"Demand","behavior":"Hit","after":"Removed"},["Prompt"]],"eventTotal":9,
    "mixedAlternative":{"proses":["peer laughter"],"count":2},"rivalConsequences":["laughter",null],
    "rivalTies":[true,false],"statementConsequences":[null,"peer attention"],"sensoryLane":true,
    "consistency":"7 of 9","hypothesisTail":"maintained by escape from writing","rivalPayoffs":["peer attention",null],
    "statementTails":["maintained by escape",null],"statementConsistencies":["5 of 6",null],
    "statementAntecedentProses":["writing demands",null],"statementEventRows":[[],[["Tag","Hit","Laughed"]]],
    "statementEventTotals":[6,-1],"statementMixedAlternatives":[null,[["adult attention"],1]],"trend":{"ignored":1}})";
// The same value by position: 31 elements in the order of the keys above, without `trend`. Nested
// records that are objects above are arrays here and the other way round, so both forms are tried
// for each of them. When a field is added or moved, the two texts have to change together.
constexpr const char* kHypothesisArray = R"([
    "Ana","she/her","Hitting","Open-hand contact",[[null,null,"S1","Contact"]],14,5,["Math","Recess"],"escape",
    "when asked to write","context_split",[["During math"],{"anchor":"At recess"}],["attention"],
    "a writing demand","removal from the task",[["Demand","Hit","Removed"],{"before":"Prompt"}],9,
    [["peer laughter"],2],["laughter",null],[true,false],[null,"peer attention"],true,"7 of 9",
    "maintained by escape from writing",["peer attention",null],["maintained by escape",null],["5 of 6",null],
    ["writing demands",null],[[],[{"before":"Tag","behavior":"Hit","after":"Laughed"}]],[6,-1],
    [null,{"proses":["adult attention"],"count":1}]])";

TEST(FbaHypothesisPromptInput, ReadsAFullExampleInBothForms) {
  const auto input = read_both_forms<FbaHypothesisPromptInput>(kHypothesisObject, kHypothesisArray);
  // The object text omits the id and the date; the array text has to put null in those two places
  // to reach `sessionRef`.
  EXPECT_EQ(input.definition_history.at(0), (SessionDefinition{{}, {}, "S1", "Contact"}));
  // This row stops after `before`, as ["Prompt"] in one text and as an object with a single key in
  // the other.
  EXPECT_EQ(input.event_rows.at(1), (HypothesisEventRow{"Prompt", "", ""}));
  EXPECT_EQ(input.rival_ties, (std::vector<bool>{true, false}));
  // A null in this list is kept as an empty optional, so the items after it keep their index and
  // the list its length.
  EXPECT_EQ(input.rival_payoffs, (std::vector<std::optional<std::string>>{"peer attention", std::nullopt}));
  // The first statement has an empty list of rows, which must stay in place so that the rows of
  // the second are found at index 1.
  EXPECT_EQ(input.statement_event_rows.at(0), std::vector<HypothesisEventRow>{});
  EXPECT_EQ(input.statement_event_rows.at(1).at(0), (HypothesisEventRow{"Tag", "Hit", "Laughed"}));
  // These totals are signed 64-bit numbers, and a negative one is not refused.
  EXPECT_EQ(input.statement_event_totals, (std::vector<std::int64_t>{6, -1}));
  // Null marks a statement without an alternative. It holds index 0, so the alternative of the
  // second statement stays at index 1.
  EXPECT_EQ(input.statement_mixed_alternatives.at(0), std::nullopt);
  EXPECT_EQ(input.statement_mixed_alternatives.at(1), (HypothesisMixedAlternative{{"adult attention"}, 1}));
  EXPECT_TRUE(input.sensory_lane);
}

TEST(FbaHypothesisPromptInput, ReadsMinimalExamplesWithTheirDefaults) {
  // The object text gives six keys, and the members it does not name must equal those of a newly
  // made struct. `settings` is among the six although it is empty, because leaving it out is
  // refused.
  FbaHypothesisPromptInput expected;
  expected.first_name = "Ana";
  expected.behavior = "Hitting";
  // Reading sets no lower limit at zero for the event count, so -1 arrives unchanged.
  expected.event_count = -1;
  expected.session_count = 0;
  expected.primary_func = "escape";
  EXPECT_EQ(read_ok<FbaHypothesisPromptInput>(
                R"({"firstName":"Ana","behavior":"Hitting","eventCount":-1,"sessionCount":0,"settings":[],"primaryFunc":"escape"})"),
            expected);
  // Nine elements: the first nine fields, the rest at their defaults.
  EXPECT_EQ(read_ok<FbaHypothesisPromptInput>(R"(["Ana",null,"Hitting",null,[],-1,0,[],"escape"])"), expected);
  // The element of `definition` is needed, the defaulted field before it is not skipped over.
  FbaHypothesisPromptInput with_mode = expected;
  // `mode` is at index 10, so `conditionClause` at index 9 needs a null to hold its place. The
  // mode keeps its capitals as written.
  with_mode.mode = "COMPETING";
  EXPECT_EQ(read_ok<FbaHypothesisPromptInput>(R"(["Ana",null,"Hitting",null,[],-1,0,[],"escape",null,"COMPETING"])"),
            with_mode);
}

// "First" goes by declared order: the object without `behavior` also lacks `primaryFunc`, and the
// message names `behavior`. Some fields may be left out but not set to null, as the rows for
// `eventTotal`, `sensoryLane` and `definitionHistory` show. A total of 1.0 is refused as well,
// since a number written with a fraction part is a floating point value even when it is whole.
TEST(FbaHypothesisPromptInput, RefusesTheFirstFaultyField) {
  constexpr auto read = outcome<FbaHypothesisPromptInput>;
  // For an array that stops too soon, the length in the message is the index of the first needed
  // element that has none, not the size of the array. ["A"] has one element: index 1,
  // `studentPronouns`, falls back to its default, but index 2, `behavior`, cannot, so the message
  // says 2. With four elements, `definitionHistory` at index 4 is defaulted and `eventCount` at
  // index 5 is not, hence 5. The array of 31 elements passes, and the one with a 32nd is refused
  // as too long.
  testing::expect_outcomes({
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"primaryFunc":"f"})",
       "missing field `settings`"},
      {read, R"({"firstName":"A","eventCount":1,"sessionCount":1,"settings":[]})", "missing field `behavior`"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":2.5,"sessionCount":1,"settings":[],"primaryFunc":"f"})",
       "invalid type: floating point `2.5`, expected i64"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","eventTotal":null})",
       "invalid type: null, expected i64"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","sensoryLane":null})",
       "invalid type: null, expected a boolean"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","rivalTies":[true,null]})",
       "invalid type: null, expected a boolean"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","statementEventRows":[null]})",
       "invalid type: null, expected a sequence"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","definitionHistory":null})",
       "invalid type: null, expected a sequence"},
      {read, R"({"firstName":"A","behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"primaryFunc":"f","statementEventTotals":[1.0]})",
       "invalid type: floating point `1.0`, expected i64"},
      {read, R"(["A"])", "invalid length 2, expected struct FbaHypothesisPromptInput with 31 elements"},
      {read, R"(["A",null])", "invalid length 2, expected struct FbaHypothesisPromptInput with 31 elements"},
      {read, R"(["A",null,"b",null])", "invalid length 5, expected struct FbaHypothesisPromptInput with 31 elements"},
      {read, R"(["A",null,"b",null,[],1,1,[]])", "invalid length 8, expected struct FbaHypothesisPromptInput with 31 elements"},
      {read, R"(["A",null,"b",null,[],1,1,[],"f",null,null,[],[],null,null,[],0,null,[],[],[],false,null,null,[],[],[],[],[],[],[],null])",
       "invalid length 32, expected fewer elements in array"},
      {read, R"(["A",null,"b",null,[],1,1,[],"f",null,null,[],[],null,null,[],0,null,[],[],[],false,null,null,[],[],[],[],[],[],[]])",
       "ok"},
      {read, R"("Ana")", "invalid type: string \"Ana\", expected struct FbaHypothesisPromptInput"},
      {read, R"(true)", "invalid type: boolean `true`, expected struct FbaHypothesisPromptInput"},
      {read, R"(null)", "invalid type: null, expected struct FbaHypothesisPromptInput"},
  });
}

// Used three times below: alone, and spliced into the section digest and the descriptive digest.
// It has to stay a complete JSON object, or the spliced texts stop being valid JSON.
constexpr const char* kQualitativeObject =
    R"({"sessionNotes":[{"date":"2024-03-05","sessionRef":"S1","notes":["Tired"]}],
        "illustrativeEvents":[{"date":"2024-03-05","sessionRef":"S1","antecedentText":"Demand","behaviorDescription":"Hit",
                               "consequenceText":"Removed"}]})";
// The positional twin of the object above. The outer array has two places, notes and then events,
// and each is a list of rows, which is why the text opens with three brackets.
constexpr const char* kQualitativeArray =
    R"([[["2024-03-05","S1",["Tired"]]],[["2024-03-05","S1","Demand","Hit","Removed"]]])";

TEST(FbaProseInputs, ReadFullExamplesInBothForms) {
  // The value read here serves again below as the expected context inside the section digest.
  const auto context = read_both_forms<QualitativeContext>(kQualitativeObject, kQualitativeArray);
  EXPECT_EQ(context.session_notes->at(0), (SessionNoteGroup{"2024-03-05", "S1", {"Tired"}}));

  // The first piece is made a std::string because + cannot join two plain char pointers. The
  // digest also carries a `convergence` object, which is a field of the descriptive digest and not
  // of this one, so it must be ignored. The `convergence` inside `slots` is something else: a Slot
  // with a text and no anchor.
  const std::string section_object = std::string(R"({"digest":{"behavior":"Hitting","definition":"Contact",
      "definitionHistory":[{"date":"2024-03-05"}],"eventCount":-3,"sessionCount":4,"trend":"down","settings":["Math"],
      "studentFirstName":"Ana","slots":{"function":{"text":"escape-maintained","anchorId":"F1"},"topChain":null,
      "topAntecedent":["writing demands","A1"],"topConsequence":{},"convergence":{"text":"4 of 5"},"contradiction":null},
      "anchorIds":["F1","A1"],"qualitativeContext":)") + kQualitativeObject + R"(,"convergence":{"func":"x"}},
      "priorContext":"Earlier text"})";
  // The digest has eleven places, and the slots are an array of six inside it. The stray
  // `convergence` of the object text has no place here, since an array cannot carry an unknown
  // field without becoming too long.
  const std::string section_array = std::string(R"([["Hitting","Contact",[[null,"2024-03-05",null,null]],-3,4,"down",["Math"],
      "Ana",[["escape-maintained","F1"],null,{"text":"writing demands","anchorId":"A1"},[null,null],["4 of 5",null],null],
      ["F1","A1"],)") + kQualitativeArray + R"(],"Earlier text"])";
  const auto section = read_both_forms<FbaSectionPromptInput>(section_object.c_str(), section_array.c_str());
  EXPECT_EQ(section.digest.event_count, -3);
  EXPECT_EQ(section.digest.slots.function, (Slot{"escape-maintained", "F1"}));
  // Null leaves a slot unset, but {} gives a slot that is present with neither text nor anchor, as
  // the next check shows. Testing for a slot is therefore not the same as testing for its text.
  EXPECT_EQ(section.digest.slots.top_chain, std::nullopt);
  EXPECT_EQ(section.digest.slots.top_consequence, Slot{});
  EXPECT_EQ(section.digest.qualitative_context, context);

  // `slots` and `anchorIds` belong to the section digest. They are unknown keys here, so neither
  // the null nor the number 5 may cause a refusal.
  const std::string descriptive_object = std::string(R"({"digest":{"behavior":"Hitting","definition":"Contact",
      "definitionHistory":[],"eventCount":3,"sessionCount":4,"trend":"down","settings":["Math"],"studentFirstName":"Ana",
      "convergence":{"func":"escape","supportingSessions":4,"totalSessions":5},"qualitativeContext":)") +
      kQualitativeObject + R"(,"slots":null,"anchorIds":5},"priorContext":null})";
  // Ten places, with `convergence` at index 8 and the qualitative context last.
  const std::string descriptive_array = std::string(R"([["Hitting","Contact",[],3,4,"down",["Math"],"Ana",["escape",4,5],)") +
                                        kQualitativeArray + R"(],null])";
  const auto descriptive =
      read_both_forms<FbaDescriptivePromptInput>(descriptive_object.c_str(), descriptive_array.c_str());
  EXPECT_EQ(descriptive.digest.convergence, (Convergence{"escape", 4, 5}));
  EXPECT_EQ(descriptive.prior_context, std::nullopt);
}

TEST(FbaProseInputs, ReadMinimalExamples) {
  // The section digest needs `settings`, `slots` and `anchorIds` even when they are empty. The
  // descriptive digest further down has no slots or anchors, so of these three it needs just
  // `settings`.
  SectionDigest section;
  section.behavior = "Hitting";
  section.event_count = 1;
  section.session_count = 1;
  EXPECT_EQ(read_ok<FbaSectionPromptInput>(
                R"({"digest":{"behavior":"Hitting","eventCount":1,"sessionCount":1,"settings":[],"slots":{},"anchorIds":[]}})"),
            (FbaSectionPromptInput{section, {}}));
  DescriptiveDigest descriptive;
  descriptive.behavior = "Hitting";
  descriptive.event_count = 1;
  descriptive.session_count = 1;
  EXPECT_EQ(read_ok<FbaDescriptivePromptInput>(R"({"digest":{"behavior":"Hitting","eventCount":1,"sessionCount":1,"settings":[]}})"),
            (FbaDescriptivePromptInput{descriptive, {}}));
  // A digest array that ends before definitionHistory still fails at eventCount, position 3.
  EXPECT_EQ(outcome<DescriptiveDigest>(R"(["Hitting",null])"),
            "invalid length 3, expected struct DescriptiveDigest with 10 elements");
  // `func` alone is enough; both session numbers may be left out.
  EXPECT_EQ(read_ok<Convergence>(R"({"func":"escape"})"), (Convergence{"escape", {}, {}}));
  EXPECT_EQ(read_ok<SessionNoteGroup>(R"({"notes":[]})"), SessionNoteGroup{});
  EXPECT_EQ(read_ok<QualitativeContext>(R"({"sessionNotes":null})"), QualitativeContext{});
  // The empty list is set and holds no groups, unlike the null in the check above, which leaves
  // the member unset.
  EXPECT_EQ(read_ok<QualitativeContext>(R"({"sessionNotes":[]})").session_notes, std::vector<SessionNoteGroup>{});
}

// Nothing is converted to make a value fit: the string "3" is not taken for a number. Keys are
// matched with their case, so `Behavior` counts as an unknown key and `behavior` is reported
// missing.
TEST(FbaProseInputs, RefuseTheFirstFaultyField) {
  constexpr auto section = outcome<FbaSectionPromptInput>;
  // A missing `slots` and a null one give different messages, since null is a value of the wrong
  // type and not an absent key. Faults inside the digest come through without mention of the
  // digest, so the message names the inner field alone.
  testing::expect_outcomes({
      {section, R"({"priorContext":"x"})", "missing field `digest`"},
      {section, R"({"digest":null})", "invalid type: null, expected struct SectionDigest"},
      {section, R"({"digest":{"behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"anchorIds":[]}})",
       "missing field `slots`"},
      {section, R"({"digest":{"behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"slots":null,"anchorIds":[]}})",
       "invalid type: null, expected struct Slots"},
      {section, R"({"digest":{"behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"slots":{}}})",
       "missing field `anchorIds`"},
      {section, R"({"digest":{"Behavior":"b","eventCount":1,"sessionCount":1,"settings":[],"slots":{},"anchorIds":[]}})",
       "missing field `behavior`"},
      {section, R"({"digest":{"behavior":"b","eventCount":2.5,"sessionCount":1,"settings":[],"slots":{},"anchorIds":[]}})",
       "invalid type: floating point `2.5`, expected i64"},
      {section, R"({"digest":{"behavior":"b","eventCount":"3","sessionCount":1,"settings":[],"slots":{},"anchorIds":[]}})",
       "invalid type: string \"3\", expected i64"},
      {section, R"({"digest":{"behavior":"b","definitionHistory":null,"eventCount":1,"sessionCount":1,"settings":[],"slots":{},"anchorIds":[]}})",
       "invalid type: null, expected a sequence"},
      {outcome<SessionNoteGroup>, R"({"date":"d"})", "missing field `notes`"},
      {outcome<Slots>, R"({"function":5})", "invalid type: integer `5`, expected struct Slot"},
      {outcome<Convergence>, R"({"supportingSessions":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {outcome<FbaDescriptivePromptInput>, R"({"digest":{"behavior":"b","eventCount":1,"sessionCount":1}})",
       "missing field `settings`"},
  });
}

}  // namespace
}  // namespace palisor::ai_inputs

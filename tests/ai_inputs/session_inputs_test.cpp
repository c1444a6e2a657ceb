// The session-level inputs: summary and claim-extraction prompts, session digest, portrait
// extraction and synthesis. Full and minimal examples, both forms, the first faulty field.
#include "ai_inputs/claim_extraction_input.hpp"
#include "ai_inputs/portrait_inputs.hpp"
#include "ai_inputs/session_digest_input.hpp"
#include "ai_inputs/summary_input.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace palisor::ai_inputs {
namespace {

using testing::outcome;
using testing::read_both_forms;
using testing::read_ok;

// Feeds JSON texts to the readers of the input types and compares what comes back with hand-built
// values or exact message texts. A value can be written as an object with named keys or as an
// array with fixed positions, and the paired constants describe one value both ways. Success tests
// pass such pairs to read_both_forms and then check selected fields, while refusal tests give
// expect_outcomes rows of reader, text and expected outcome. The config pair is spliced into the
// larger summary and claim texts, so a change to one constant must be mirrored in its partner and
// reaches several tests.
constexpr const char* kConfigObject =
    R"({"studentName":"Ana","studentPronouns":"she/her","method":"PARTIAL_INTERVAL","totalMin":20,"intervalSec":10,
        "totalIntervals":120,"behaviors":[{"name":"Eloping","definition":"Leaves the room"},["Yelling",null]],
        "peerEnabled":true,"context":"Math","date":"2024-03-05","time":"9:15 AM"})";
// Positions follow the key order of kConfigObject, eleven in total. The two behaviors swap
// notation between the texts: Eloping is an object above and an array here, Yelling the reverse,
// which shows that a nested value may use either form whatever the outer one uses. The figures
// agree with each other: 20 minutes cut into 10-second intervals gives 20 * 60 / 10 = 120.
constexpr const char* kConfigArray =
    R"(["Ana","she/her","PARTIAL_INTERVAL",20,10,120,[["Eloping","Leaves the room"],{"name":"Yelling"}],true,"Math",
        "2024-03-05","9:15 AM"])";

TEST(SummaryPromptInput, ReadsAFullExampleInBothForms) {
  // Kept for the rest of the test: the same config is read again as part of the larger input and
  // compared with this one.
  const auto config = read_both_forms<PromptConfig>(kConfigObject, kConfigArray);
  EXPECT_EQ(config.student_name, "Ana");
  // The JSON holds the integer 20, yet the field is a floating value; total_intervals below is an
  // unsigned integer and would refuse 120.0.
  EXPECT_EQ(config.total_min, 20.0);
  EXPECT_EQ(config.total_intervals, 120u);
  // ASSERT rather than EXPECT, because the next line reaches into the optional list and must not
  // run when the list is absent.
  ASSERT_TRUE(config.behaviors);
  // Yelling has a null definition in one text and no definition key in the other. Both must come
  // out as an empty optional.
  EXPECT_EQ(config.behaviors->at(1), (BehaviorDefinition{"Yelling", {}}));

  // The constant is a pointer and not a literal, so it can't be joined by adjacency; the
  // std::string starts the concatenation and the raw text after it begins with the comma that
  // follows the config. Lists mix object and array elements on purpose, and unknownKey must be
  // skipped without affecting the result.
  const std::string object = std::string(R"({"config":)") + kConfigObject + R"(,
      "stats":[{"pct":25,"occurred":3,"scored":12},[null,null,null,2,0.5]],
      "peerStats":[{"pct":10}],
      "logEntries":[{"text":"Off task","interval":4}],
      "abcEntries":[{"behaviors":["Eloping"],"antecedent":{"tags":["demand"]}}],
      "activitySet":[{"id":"a1","label":"Reading"}],
      "narrativeEntries":[{"text":"Calm start","elapsed":3}],
      "data":[[true,null],[1,"needs_review"],"x",{"k":[]},null],
      "activityLog":[{"activity":"a1","startElapsed":0,"endElapsed":600}],
      "durationEntries":[{"behaviorName":"Eloping","startElapsed":30,"duration":12}],
      "latencyEntries":[{"behaviorName":"Task start","noResponse":true}],
      "peerEnabled":true,"peerEveryN":3,"duration":1200,"frameDurationSec":1250.5,
      "sessionNotes":"Substitute teacher","providerTier":"local","contextSize":4096,
      "constraints":{"validated":[{"claim":"Eloped twice","type":"event"},["Calm at start","temporal"]]},
      "shedLevel":255,
      "unknownKey":{"ignored":true}})";
  // Twenty positions, in the order the object text lists its known keys. Inside the entries the
  // order can differ from the object text: a duration entry is name, duration, start, so 12 comes
  // before 30 here. The unknown key has no counterpart, as an array has no place for one.
  // Constraints have a single field, hence the extra bracket: the outer array is the struct and
  // the inner one its list of claims.
  const std::string array = std::string("[") + kConfigArray + R"(,
      [[25,3,12,null,null],{"total":2,"rate":0.5}],
      [[10,null,null,null,null]],
      [["Off task",4,null,null,null]],
      [[["Eloping"],null,[["demand"],null],null,null,null,null,null]],
      [["a1","Reading",null,null]],
      [["Calm start",3,null,null]],
      [[true,null],[1,"needs_review"],"x",{"k":[]},null],
      [["a1",null,0,600,null,null]],
      [["Eloping",12,30,null,null]],
      [["Task start",null,true,null,null,null,null,null]],
      true,3,1200,1250.5,"Substitute teacher","local",4096,
      [[{"claim":"Eloped twice","type":"event"},["Calm at start","temporal"]]],
      255])";
  const auto input = read_both_forms<SummaryPromptInput>(object.c_str(), array.c_str());
  // Reading the config inside a larger input must give the same value as reading it alone.
  EXPECT_EQ(input.config, config);
  ASSERT_TRUE(input.stats);
  // The second entry is an array in one text and an object in the other. The fields run pct,
  // occurred, scored, total, rate, so the 2 lands in the fourth place and the first three stay
  // empty.
  EXPECT_EQ(input.stats->at(1), (SummaryBehaviorStat{{}, {}, {}, 2u, 0.5}));
  ASSERT_TRUE(input.data);
  // The elements of data are kept as raw JSON whatever their kind, so this list of two arrays, a
  // string, an object and a null still has five entries. The trailing null counts as an element
  // and isn't dropped.
  EXPECT_EQ(input.data->size(), 5u);
  EXPECT_EQ(input.data->at(3), Json::parse(R"({"k":[]})"));
  EXPECT_TRUE(input.data->at(4).is_null());
  EXPECT_EQ(input.peer_every_n, 3.0);
  // 255 is the largest value the one-byte field can hold; the refusal test covers 256.
  EXPECT_EQ(input.shed_level, 255);
  ASSERT_TRUE(input.constraints);
  EXPECT_EQ(input.constraints->validated.at(1), (ValidatedClaim{"Calm at start", "temporal"}));
}

// Of the twenty fields just config is required, and within it the student name and the method. The
// method is plain text and isn't checked against a list of known names, so SOMETHING_NEW is
// accepted.
TEST(SummaryPromptInput, ReadsAMinimalExample) {
  const auto input = read_ok<SummaryPromptInput>(R"({"config":{"studentName":"Ana","method":"SOMETHING_NEW"}})");
  SummaryPromptInput expected;
  expected.config.student_name = "Ana";
  expected.config.method = "SOMETHING_NEW";
  EXPECT_EQ(input, expected);
  // The array form needs all twenty elements.
  const auto from_array = read_ok<SummaryPromptInput>(
      R"([["Ana",null,"SOMETHING_NEW",null,null,null,null,null,null,null,null],
          null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])");
  // Nulls in the optional positions must give the same value as keys left out of the object form.
  EXPECT_EQ(from_array, expected);
}

// Pins which fault is reported when there are several, as well as the wording. Missing keys are
// reported in field order, not alphabetically: an empty config names studentName although method
// is absent too and sorts earlier.
TEST(SummaryPromptInput, RefusesTheFirstFaultyField) {
  // A row passes when the reader's message equals the third item, or when that item is "ok" and
  // the text is accepted. Null is fine for the optional stats and constraints but not for config.
  // For integers the kind is checked apart from the range: 256 and -1 are invalid values for a u8,
  // while 2.0 is an invalid type even though it is whole. An empty claims list passes, so [[]] is
  // accepted where [] fails for having no first element.
  testing::expect_outcomes({
      {outcome<SummaryPromptInput>, R"({})", "missing field `config`"},
      {outcome<SummaryPromptInput>, R"([])", "invalid length 0, expected struct SummaryPromptInput with 20 elements"},
      {outcome<SummaryPromptInput>, R"({"config":null})", "invalid type: null, expected struct PromptConfig"},
      {outcome<SummaryPromptInput>, R"({"config":{}})", "missing field `studentName`"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A"}})", "missing field `method`"},
      {outcome<SummaryPromptInput>, R"({"config":["A",null,"M"]})",
       "invalid length 3, expected struct PromptConfig with 11 elements"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"stats":null})", "ok"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"stats":{}})",
       "invalid type: map, expected a sequence"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"data":{}})",
       "invalid type: map, expected a sequence"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"shedLevel":256})",
       "invalid value: integer `256`, expected u8"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"shedLevel":-1})",
       "invalid value: integer `-1`, expected u8"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"shedLevel":2.0})",
       "invalid type: floating point `2.0`, expected u8"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"contextSize":4096.0})",
       "invalid type: floating point `4096.0`, expected u32"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"providerTier":2})",
       "invalid type: integer `2`, expected a string"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"constraints":{}})",
       "missing field `validated`"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"constraints":[]})",
       "invalid length 0, expected struct ConstraintsInput with 1 element"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"constraints":[[]]})", "ok"},
      {outcome<SummaryPromptInput>, R"({"config":{"studentName":"A","method":"M"},"constraints":null})", "ok"},
      {outcome<SummaryPromptInput>,
       R"({"config":{"studentName":"A","method":"M"},"constraints":{"validated":[{"claim":"c"}]}})",
       "missing field `type`"},
      {outcome<SummaryPromptInput>,
       R"({"config":{"studentName":"A","method":"M"},"constraints":{"validated":[["c"]]}})",
       "invalid length 1, expected struct ValidatedClaim with 2 elements"},
      // The first fault anywhere decides: "abcEntries" sorts before "config".
      {outcome<SummaryPromptInput>, R"({"config":{},"abcEntries":[{}]})", "missing field `behaviors`"},
      // A list of entries fails on its first faulty element, whatever its position.
      {outcome<SummaryPromptInput>,
       R"({"config":{"studentName":"A","method":"M"},"logEntries":[{"text":"a"},{"text":"b"},{"interval":1}]})",
       "missing field `text`"},
  });
}

TEST(ClaimExtractionInput, ReadsFullAndMinimalExamples) {
  // Short entries suffice here because the optional parts of each entry type are already filled in
  // by the summary test; the notation is again swapped against the array text.
  const std::string object = std::string(R"({"config":)") + kConfigObject + R"(,
      "stats":[{"pct":25}],"peerStats":[[10,null,null,null,null]],
      "logEntries":[{"text":"Off task"}],"abcEntries":[{"behaviors":["Eloping"]}],
      "activitySet":[{"id":"a1"}],"narrativeEntries":[{"text":"Calm"}],
      "durationEntries":[{"behaviorName":"Eloping","startElapsed":30}],
      "latencyEntries":[{"behaviorName":"Task start","noResponse":false,"latency":4}],
      "duration":1200,"sessionNotes":"Notes","providerTier":"cloud"})";
  // Twelve positions. The fields that this input shares with the summary input don't keep the
  // summary's positions: duration is tenth here and fourteenth there, so an array written for one
  // type can't be reused for the other.
  const std::string array = std::string("[") + kConfigArray + R"(,
      [[25,null,null,null,null]],[{"pct":10}],
      [["Off task",null,null,null,null]],[[["Eloping"],null,null,null,null,null,null,null]],
      [["a1",null,null,null]],[["Calm",null,null,null]],
      [["Eloping",null,30,null,null]],
      [["Task start",4,false,null,null,null,null,null]],
      1200,"Notes","cloud"])";
  const auto input = read_both_forms<ClaimExtractionInput>(object.c_str(), array.c_str());
  EXPECT_EQ(input.duration, 1200.0);
  EXPECT_EQ(input.provider_tier, "cloud");
  ASSERT_TRUE(input.latency_entries);
  // In the array text the latency is the second element and noResponse the third, so the 4 must
  // not be taken from the place the object text suggests.
  EXPECT_EQ(input.latency_entries->at(0).latency, 4.0);

  // Every optional field is left empty, so the comparisons below would also show a stray value in
  // a field that no line checks by name.
  ClaimExtractionInput minimal;
  minimal.config.student_name = "Ana";
  minimal.config.method = "ABC";
  // Without the skipping tested next, an object holding shedLevel 999 would fail, since the
  // summary reader refuses anything above 255 in that field.
  EXPECT_EQ(read_ok<ClaimExtractionInput>(R"({"config":{"studentName":"Ana","method":"ABC"}})"), minimal);
  // Keys of the summary input only are skipped whatever they hold.
  EXPECT_EQ(read_ok<ClaimExtractionInput>(
                R"({"config":{"studentName":"Ana","method":"ABC"},"data":{},"activityLog":5,"peerEnabled":"x",
                    "peerEveryN":[],"frameDurationSec":null,"contextSize":-1,"constraints":1,"shedLevel":999})"),
            minimal);
  // Only the tenth position differs from the minimal value. This catches a shift by one in the
  // array order, which a row of nulls alone would hide.
  ClaimExtractionInput with_duration = minimal;
  with_duration.duration = 90.0;
  EXPECT_EQ(read_ok<ClaimExtractionInput>(
                R"([{"studentName":"Ana","method":"ABC"},null,null,null,null,null,null,null,null,90,null,null])"),
            with_duration);
}

// Covers the length rules of the array form around the limit of twelve. Eleven elements are
// refused with a message naming the struct and its size, thirteen with the "fewer elements"
// message, and both give the actual count.
TEST(ClaimExtractionInput, RefusesTheFirstFaultyField) {
  // The last row breaks two rules at once: "x" stands in the tenth place, where duration belongs,
  // and there are thirteen elements. The type fault is the one expected, so elements are read
  // before surplus ones are reported.
  testing::expect_outcomes({
      {outcome<ClaimExtractionInput>, R"({"duration":1})", "missing field `config`"},
      {outcome<ClaimExtractionInput>, R"({"config":{"method":"ABC"}})", "missing field `studentName`"},
      {outcome<ClaimExtractionInput>, R"({"config":{"studentName":"A","method":"ABC"},"duration":"20 min"})",
       "invalid type: string \"20 min\", expected f64"},
      {outcome<ClaimExtractionInput>, R"([])", "invalid length 0, expected struct ClaimExtractionInput with 12 elements"},
      {outcome<ClaimExtractionInput>, R"([{"studentName":"A","method":"ABC"},null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct ClaimExtractionInput with 12 elements"},
      {outcome<ClaimExtractionInput>,
       R"([{"studentName":"A","method":"ABC"},null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      // An element fault comes before the length fault.
      {outcome<ClaimExtractionInput>,
       R"([{"studentName":"A","method":"ABC"},null,null,null,null,null,null,null,null,"x",null,null,null])",
       "invalid type: string \"x\", expected f64"},
  });
}

// Two list types treat short arrays differently, and the texts depend on it. A behaviorRates entry
// at the top level is written out in full as ["Yelling",null,null], while an entry inside
// activityBreakdown may stop early, as ["Yelling",5] does.
constexpr const char* kDigestObject = R"({
    "studentName":"Ana","studentPronouns":"she/her","date":"2024-03-05","method":"FREQUENCY","context":"Recess",
    "sessionNotes":"Windy","duration":1800,"wallMinutes":31,"intervalCount":180,
    "behaviorRates":[{"name":"Hitting","pct":0.4,"count":12},["Yelling",null,null]],
    "peerBehaviorRates":[["Hitting",null,2]],
    "notes":[{"text":"Joined game","elapsed":65,"wallSec":66,"tags":["peer"]}],
    "abcEntries":[{"behaviors":["Hitting"]}],
    "abcCountingEntries":[[["Hitting"],null,null,null,null,null,null,null]],
    "durationEntries":[{"behaviorName":"Crying","startElapsed":5}],
    "latencyEntries":[{"behaviorName":"Line up","noResponse":true}],
    "activityBreakdown":[{"activity":"Tag","timePct":100,"behaviorRates":[{"name":"Hitting","total":3,"rate":0.1},["Yelling",5]]}],
    "activitySet":[{"id":"tag","full":"Playing tag"}]})";
// Eighteen positions in the key order of kDigestObject. An activity rate runs name, pct, total,
// rate, so the object's total 3 and rate 0.1 need a null before them here. The two ABC lists swap
// notation with the object text, as do most rate entries.
constexpr const char* kDigestArray = R"([
    "Ana","she/her","2024-03-05","FREQUENCY","Recess","Windy",1800,31,180,
    [["Hitting",0.4,12],{"name":"Yelling"}],
    [{"name":"Hitting","count":2}],
    [["Joined game",65,66,["peer"]]],
    [[["Hitting"],null,null,null,null,null,null,null]],
    [{"behaviors":["Hitting"]}],
    [["Crying",null,5,null,null]],
    [["Line up",null,true,null,null,null,null,null]],
    [["Tag",100,[["Hitting",null,3,0.1],{"name":"Yelling","pct":5}]]],
    [["tag",null,null,"Playing tag"]]])";

TEST(SessionDigestInput, ReadsFullAndMinimalExamples) {
  const auto input = read_both_forms<SessionDigestInput>(kDigestObject, kDigestArray);
  EXPECT_EQ(input.duration, 1800.0);
  EXPECT_EQ(input.wall_minutes, 31u);
  ASSERT_TRUE(input.behavior_rates);
  // The count is a floating value, so the 12 in the JSON compares as 12.0; wall_minutes above is
  // an unsigned integer and refuses fractions.
  EXPECT_EQ(input.behavior_rates->at(0), (BehaviorRate{"Hitting", 0.4, 12.0}));
  EXPECT_EQ(input.behavior_rates->at(1), (BehaviorRate{"Yelling", {}, {}}));
  ASSERT_TRUE(input.activity_breakdown);
  // 100 is the top of the accepted range, which includes both ends; 101 is refused in the next
  // test and 0 is accepted at the end of this one.
  EXPECT_EQ(input.activity_breakdown->at(0).time_pct, 100u);
  // The entry ends after pct in the object text. The total and rate that were left off must read
  // as empty, not as zero.
  EXPECT_EQ(input.activity_breakdown->at(0).behavior_rates.at(1), (ActivityBehaviorRate{"Yelling", 5.0, {}, {}}));

  // The four fields set here are the required ones. Unlike the summary input, the digest has no
  // config object, so name and method sit at the top level beside date and duration.
  SessionDigestInput minimal;
  minimal.student_name = "Ana";
  minimal.date = "2024-03-05";
  minimal.method = "ABC";
  minimal.duration = 1800.0;
  EXPECT_EQ(read_ok<SessionDigestInput>(R"({"studentName":"Ana","date":"2024-03-05","method":"ABC","duration":1800})"),
            minimal);
  SessionDigestInput empty_rates = minimal;
  // emplace() makes the optional hold an empty list, which doesn't compare equal to an optional
  // holding nothing. So "behaviorRates":[] must stay distinct from a missing key, whereas
  // "notes":null counts as missing.
  empty_rates.behavior_rates.emplace();
  EXPECT_EQ(read_ok<SessionDigestInput>(
                R"({"studentName":"Ana","date":"2024-03-05","method":"ABC","duration":1800,"behaviorRates":[],"notes":null})"),
            empty_rates);

  EXPECT_EQ(read_ok<ObserverNote>(R"({"text":"n"})"), (ObserverNote{"n", {}, {}, {}}));
  EXPECT_EQ(read_ok<BehaviorRate>(R"(["b",null,4])"), (BehaviorRate{"b", {}, 4.0}));
  // Negative zero passes the non-negative rule because it compares equal to zero. The comparison
  // here works the same way, so it shows that the value is accepted and not which sign is kept.
  EXPECT_EQ(read_ok<BehaviorRate>(R"({"name":"b","pct":-0.0})").pct, -0.0);
  // Only the name is needed in an activity rate's array. One, two and three elements are accepted,
  // and what is left off stays empty; five are too many, as the refusal test shows.
  EXPECT_EQ(read_ok<ActivityBehaviorRate>(R"(["b"])"), (ActivityBehaviorRate{"b", {}, {}, {}}));
  EXPECT_EQ(read_ok<ActivityBehaviorRate>(R"(["b",1,2])"), (ActivityBehaviorRate{"b", 1.0, 2.0, {}}));
  // The lower end of the time share, together with an empty rate list. The list itself is
  // required, so leaving the key out or giving null is a fault while [] is not.
  EXPECT_EQ(read_ok<ActivityBreakdown>(R"({"activity":"a","timePct":0,"behaviorRates":[]})"),
            (ActivityBreakdown{"a", 0, {}}));
}

// Adds range faults to the type, length and missing-key faults. A value must first read as its
// number type and is then checked against its range, so a timePct of -1 fails as a u32 and never
// reaches the 0..=100 rule, while 101 reads well and fails there.
TEST(SessionDigestInput, RefusesTheFirstFaultyField) {
  // Range messages use the snake_case field name, time_pct and not timePct, and print whole
  // numbers without a decimal part, as in "got -5". Both the one-element and the two-element
  // BehaviorRate arrays expect "invalid length 2", so that number is not a plain element count for
  // this type. Keys are case-sensitive: TimePct is skipped as unknown, and timePct is then
  // reported missing.
  testing::expect_outcomes({
      {outcome<SessionDigestInput>, R"({"studentName":"A","method":"M"})", "missing field `date`"},
      {outcome<SessionDigestInput>, R"({"studentName":"A","date":"d","method":"M"})", "missing field `duration`"},
      {outcome<SessionDigestInput>, R"({"studentName":"A","date":"d","method":"M","duration":null})",
       "invalid type: null, expected f64"},
      {outcome<SessionDigestInput>, R"({"studentName":"A","date":"d","method":"M","duration":1,"wallMinutes":12.5})",
       "invalid type: floating point `12.5`, expected u64"},
      {outcome<SessionDigestInput>, R"({"studentName":"A","date":"d","method":"M","duration":1,"wallMinutes":-3})",
       "invalid value: integer `-3`, expected u64"},
      {outcome<SessionDigestInput>, R"({"studentName":"A","date":"d","method":"M","duration":1,"wallMinutes":null})",
       "ok"},
      {outcome<SessionDigestInput>,
       R"({"studentName":"A","date":"d","method":"M","duration":1,"activityBreakdown":[{"activity":"a","timePct":101,"behaviorRates":[]}]})",
       "time_pct must be 0..=100, got 101"},
      {outcome<SessionDigestInput>,
       R"({"studentName":"A","date":"d","method":"M","duration":1,"behaviorRates":[{"name":"b","pct":-5}]})",
       "pct must be finite and non-negative, got -5"},
      {outcome<SessionDigestInput>, R"([])", "invalid length 0, expected struct SessionDigestInput with 18 elements"},
      {outcome<BehaviorRate>, R"({"name":"b","pct":"5"})", "invalid type: string \"5\", expected f64"},
      {outcome<BehaviorRate>, R"(["b"])", "invalid length 2, expected struct BehaviorRate with 3 elements"},
      {outcome<BehaviorRate>, R"(["b",1])", "invalid length 2, expected struct BehaviorRate with 3 elements"},
      {outcome<BehaviorRate>, R"(["b",-1,1])", "pct must be finite and non-negative, got -1"},
      {outcome<ActivityBehaviorRate>, R"([])", "invalid length 0, expected struct ActivityBehaviorRate with 4 elements"},
      {outcome<ActivityBehaviorRate>, R"(["b",1,2,3,4])", "invalid length 5, expected fewer elements in array"},
      {outcome<ActivityBehaviorRate>, R"({"name":"b","rate":-1})", "rate must be finite and non-negative, got -1"},
      {outcome<ActivityBehaviorRate>, R"({"name":"b","total":-0.25})",
       "total must be finite and non-negative, got -0.25"},
      {outcome<ActivityBreakdown>, R"({"activity":"a","timePct":50.0,"behaviorRates":[]})",
       "invalid type: floating point `50.0`, expected u32"},
      {outcome<ActivityBreakdown>, R"({"activity":"a","timePct":-1,"behaviorRates":[]})",
       "invalid value: integer `-1`, expected u32"},
      {outcome<ActivityBreakdown>, R"({"activity":"a","timePct":5})", "missing field `behaviorRates`"},
      {outcome<ActivityBreakdown>, R"({"activity":"a","timePct":5,"behaviorRates":null})",
       "invalid type: null, expected a sequence"},
      {outcome<ActivityBreakdown>, R"({"activity":"a","TimePct":5,"behaviorRates":[]})", "missing field `timePct`"},
      {outcome<ObserverNote>, R"({"elapsed":3})", "missing field `text`"},
  });
}

// The id and studentId at the end belong to no field of the session. They have no counterpart in
// the array text and must be skipped.
constexpr const char* kSessionObject = R"({
    "date":"2024-03-05T09:15","method":"ABC","abcEntries":[{"behaviors":["Hitting"]}],"activitySet":[{"id":"a1"}],
    "data":[[true,false],{"0":null},3,"x",null],"behaviors":[{"name":"Hitting"}],"narrativeEntries":[{"text":"n"}],
    "durationEntries":[{"behaviorName":"Crying","startElapsed":1}],"latencyEntries":[{"behaviorName":"L","noResponse":false}],
    "duration":900,"peerEnabled":true,"peerEveryN":2.5,"peerData":[[false]],"intervalSec":15,"derivedWindowSec":60,
    "activityBreakdown":[{"activity":"a1","timePct":40,"behaviorRates":[]}],"aiSummary":"Summary","functionAnalysis":"Escape",
    "sessionNotes":"Notes","logEntries":[{"text":"l"}],"activityLog":[{"activity":"a1"}],
    "frequencyEvents":[{"subject":"target","behaviorIndex":0,"elapsed":12}],"id":"s-1","studentId":"st-9"})";
// Twenty-two positions in the key order of kSessionObject, ending at frequencyEvents. The date and
// method come first, and the duration is again in tenth place, here followed by the peer settings.
constexpr const char* kSessionArray = R"([
    "2024-03-05T09:15","ABC",[{"behaviors":["Hitting"]}],[["a1",null,null,null]],
    [[true,false],{"0":null},3,"x",null],[["Hitting",null]],[["n",null,null,null]],
    [["Crying",null,1,null,null]],[["L",null,false,null,null,null,null,null]],
    900,true,2.5,[[false]],15,60,
    [["a1",40,[]]],"Summary","Escape",
    "Notes",[["l",null,null,null,null]],[["a1",null,null,null,null,null]],
    [{"subject":"target","behaviorIndex":0,"elapsed":12}]])";

TEST(PortraitInputs, ReadFullAndMinimalExamples) {
  const auto session = read_both_forms<PortraitSession>(kSessionObject, kSessionArray);
  EXPECT_EQ(session.peer_every_n, 2.5);
  ASSERT_TRUE(session.data);
  // An object inside data keeps its keys and its nulls untouched, because the element is held as
  // raw JSON and not read into a type.
  EXPECT_EQ(session.data->at(1), Json::parse(R"({"0":null})"));
  EXPECT_EQ(session.function_analysis, "Escape");

  // The session constants are embedded as text, so the session is read once alone and once nested,
  // and the comparison below requires both to agree.
  const std::string extraction_object =
      std::string(R"({"studentName":"Ana","studentPronouns":"she/her","session":)") + kSessionObject +
      R"(,"providerTier":""})";
  const std::string extraction_array = std::string(R"(["Ana","she/her",)") + kSessionArray + R"(,""])";
  const auto extraction = read_both_forms<ExtractionInput>(extraction_object.c_str(), extraction_array.c_str());
  EXPECT_EQ(extraction.session, session);
  EXPECT_EQ(extraction.provider_tier, "");

  // Each finding is given once as an object and once as an array across the two texts. A finding's
  // positions are date, method, text.
  const auto synthesis = read_both_forms<SynthesisInput>(
      R"({"studentName":"Ana","studentPronouns":"she/her","extractedFindings":[{"date":"2024-03-05","method":"ABC","text":"F"},
          ["2024-03-06","DURATION","G"]],"evidenceXml":"<evidence/>","sessionTallies":"3 sessions","providerTier":"local",
          "adapterActive":true})",
      R"(["Ana","she/her",[["2024-03-05","ABC","F"],{"date":"2024-03-06","method":"DURATION","text":"G"}],"<evidence/>",
          "3 sessions","local",true])");
  EXPECT_EQ(synthesis.extracted_findings.at(1), (ExtractedFinding{"2024-03-06", "DURATION", "G"}));
  EXPECT_EQ(synthesis.adapter_active, true);

  PortraitSession minimal_session;
  // The date is the one required field of a session. The method is optional here, unlike in the
  // summary config and the digest.
  minimal_session.date = "2024-03-05";
  EXPECT_EQ(read_ok<PortraitSession>(R"({"date":"2024-03-05"})"), minimal_session);
  const auto minimal = read_ok<ExtractionInput>(R"({"studentName":"Ana","session":{"date":"2024-03-05"}})");
  EXPECT_EQ(minimal, (ExtractionInput{"Ana", {}, minimal_session, {}}));
  // The findings list may be empty but must be present; the refusal test covers both the missing
  // key and null.
  EXPECT_EQ(read_ok<SynthesisInput>(R"({"studentName":"Ana","extractedFindings":[]})"),
            (SynthesisInput{"Ana", {}, {}, {}, {}, {}, {}}));
}

// Faults in a nested value surface with the inner type's own message: an extraction input whose
// session is {} reports the missing date, with no mention of the session.
TEST(PortraitInputs, RefuseTheFirstFaultyField) {
  // The first two array rows sit one below and one above the twenty-two positions of a session. A
  // finding needs its method although a session doesn't. The adapter flag takes true, false or
  // null, and the number 1 is not converted to true.
  testing::expect_outcomes({
      {outcome<ExtractionInput>, R"({"session":{"date":"d"}})", "missing field `studentName`"},
      {outcome<ExtractionInput>, R"({"studentName":"A"})", "missing field `session`"},
      {outcome<ExtractionInput>, R"({"studentName":"A","session":{}})", "missing field `date`"},
      {outcome<ExtractionInput>, R"({"studentName":"A","session":null})",
       "invalid type: null, expected struct PortraitSession"},
      {outcome<PortraitSession>, R"(["d",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 21, expected struct PortraitSession with 22 elements"},
      {outcome<PortraitSession>, R"(["d",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 23, expected fewer elements in array"},
      {outcome<PortraitSession>, R"({"date":"d","peerEveryN":"2"})", "invalid type: string \"2\", expected f64"},
      {outcome<PortraitSession>, R"({"date":"d","peerData":{}})", "invalid type: map, expected a sequence"},
      {outcome<PortraitSession>, R"({"date":"d","frequencyEvents":{}})", "invalid type: map, expected a sequence"},
      {outcome<PortraitSession>, R"({"date":"d","functionAnalysis":{}})", "invalid type: map, expected a string"},
      {outcome<SynthesisInput>, R"({"studentName":"A"})", "missing field `extractedFindings`"},
      {outcome<SynthesisInput>, R"({"studentName":"A","extractedFindings":null})",
       "invalid type: null, expected a sequence"},
      {outcome<SynthesisInput>, R"({"studentName":"A","extractedFindings":[{"date":"d","text":"t"}]})",
       "missing field `method`"},
      {outcome<SynthesisInput>, R"({"studentName":"A","extractedFindings":[],"adapterActive":1})",
       "invalid type: integer `1`, expected a boolean"},
      {outcome<SynthesisInput>, R"({"studentName":"A","extractedFindings":[],"adapterActive":null})", "ok"},
  });
}

}  // namespace
}  // namespace palisor::ai_inputs

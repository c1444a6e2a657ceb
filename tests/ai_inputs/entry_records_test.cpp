// Observation entry records, and the record-form rules shown on them: the object and array
// forms, the order in which faults are found, and the messages.
#include "ai_inputs/entry_records.hpp"
#include "core/command.hpp"  // read_record of the command layer must be the same template
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace palisor::ai_inputs {
namespace {

using testing::outcome;
using testing::read_both_forms;
using testing::read_ok;

// Each row pairs an instantiation of outcome with JSON text, and expect_outcomes compares the
// whole message, so a change of wording fails here too. A row expecting "ok" shows only that the
// read succeeded; the values held are checked by the EntryRecords tests.
TEST(RecordForm, ObjectAndArrayFollowTheirRules) {
  // The array rows show that elements are read before the length is judged: [5,null] is too short
  // and [5,null,null,null,null] too long for four fields, yet both report the 5. The length is
  // refused only once the elements read well, as in ["a",null]. An optional field may be null in
  // an array but not left off the end, so [["t"]] fails for AbcTag. In the sorted-key row,
  // endElapsed is reported although startElapsed is written first. The struct name in a message
  // can differ from the C++ type, as BehaviorStat does for SummaryBehaviorStat.
  testing::expect_outcomes({
      // object form: unknown keys skipped whatever they hold, keys compared exactly
      {outcome<ActivitySetEntry>, R"({"id":"a1","extra":{"x":[1,"b",null]},"more":[1,"a",{}]})", "ok"},
      {outcome<ActivitySetEntry>, R"({"Id":"a1"})", "missing field `id`"},
      {outcome<ActivitySetEntry>, R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {outcome<ActivitySetEntry>, R"({"id":null})", "invalid type: null, expected a string"},
      // a faulty member is reported before a missing required field
      {outcome<LatencyEntry>, R"({"latency":"slow"})", "invalid type: string \"slow\", expected f64"},
      // two faulty members: the key that sorts first in byte order
      {outcome<DurationEntry>, R"({"behaviorName":"x","startElapsed":"s","endElapsed":"e"})",
       "invalid type: string \"e\", expected f64"},
      // missing required fields: the first in declaration order
      {outcome<LatencyEntry>, R"({"latency":3})", "missing field `behaviorName`"},
      {outcome<LatencyEntry>, R"({"behaviorName":"b","latency":3})", "missing field `noResponse`"},
      // array form
      {outcome<ActivitySetEntry>, R"(["a",null,null,null])", "ok"},
      {outcome<ActivitySetEntry>, R"(["a",null,null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {outcome<ActivitySetEntry>, R"(["a",null])", "invalid length 2, expected struct ActivitySetEntry with 4 elements"},
      {outcome<ActivitySetEntry>, R"([5,null])", "invalid type: integer `5`, expected a string"},
      {outcome<ActivitySetEntry>, R"([5,null,null,null,null])", "invalid type: integer `5`, expected a string"},
      // other kinds in place of the record
      {outcome<ActivitySetEntry>, R"(5)", "invalid type: integer `5`, expected struct ActivitySetEntry"},
      {outcome<ActivitySetEntry>, R"("a1")", "invalid type: string \"a1\", expected struct ActivitySetEntry"},
      {outcome<ActivitySetEntry>, R"(null)", "invalid type: null, expected struct ActivitySetEntry"},
      // records whose fields are all optional
      {outcome<SummaryBehaviorStat>, R"({})", "ok"},
      {outcome<SummaryBehaviorStat>, R"([])", "invalid length 0, expected struct BehaviorStat with 5 elements"},
      {outcome<AbcTag>, R"([["t"]])", "invalid length 1, expected struct AbcTag with 2 elements"},
  });
}

// Calls read_record directly instead of going through read_input, so the command layer's entry
// point is held to the same messages, the same array form and the same moving of texts.
TEST(RecordForm, ReadRecordOfTheCommandLayerIsTheEngine) {
  // The label is well formed, so the absent id is the only fault the reader can report.
  auto r = read_record<ActivitySetEntry>(Json::parse(R"({"label":"Reading"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `id`");
  // Array elements are matched to fields by position: element 0 is the name and element 1 the
  // definition.
  auto ok = read_record<BehaviorDefinition>(Json::parse(R"(["Eloping","Leaves the room"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->definition, "Leaves the room");

  // The command layer's reader moves texts out of the argument: the record holds the same buffer.
  Json value = {{"id", std::string(100, 'a')}, {"label", std::string(100, 'b')}};
  // The address must be taken before the move, and through get_ref, because a copy of the string
  // would have a buffer of its own. The 100-character texts matter as well: a short string may be
  // stored inside the string object itself, and its address would then change even when it is
  // moved.
  const char* id = value["id"].get_ref<const std::string&>().data();
  const char* label = value["label"].get_ref<const std::string&>().data();
  // std::move hands the texts over. Passing value as an lvalue would leave it owning its buffers,
  // and the address checks below would fail.
  auto moved = read_record<ActivitySetEntry>(std::move(value));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id.data(), id);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(moved->label);
  EXPECT_EQ(moved->label->data(), label);
}

// read_both_forms shows that the object, the array and an owned re-read agree, but they could
// agree on a wrong value, so each result is also compared with values written out by hand. The
// values within a record differ from one another, so two swapped fields would show up.
TEST(EntryRecords, ReadFullExamplesInBothForms) {
  const auto set = read_both_forms<ActivitySetEntry>(
      R"({"id":"a1","label":"Reading","abbr":"RD","full":"Guided reading"})",
      R"(["a1","Reading","RD","Guided reading"])");
  EXPECT_EQ(set, (ActivitySetEntry{"a1", "Reading", "RD", "Guided reading"}));

  // The f64 fields take whole JSON numbers as well as fractions: 0 becomes 0.0 and 95 becomes
  // 95.0, next to 90.5.
  const auto log = read_both_forms<ActivityLogEntry>(
      R"({"activity":"other","text":"Assembly","startElapsed":0,"endElapsed":90.5,"startWallSec":3,"endWallSec":95})",
      R"(["other","Assembly",0,90.5,3,95])");
  EXPECT_EQ(log, (ActivityLogEntry{"other", "Assembly", 0.0, 90.5, 3.0, 95.0}));

  // noResponse is required but comes third, after the optional latency. The array form therefore
  // has to give latency a value or null before it can reach noResponse.
  const auto latency = read_both_forms<LatencyEntry>(
      R"({"behaviorName":"Task start","latency":12.5,"noResponse":false,"behaviorIndex":0,"trialNumber":3,
          "promptElapsed":60,"responseElapsed":72.5,"timestamp":"10:04"})",
      R"(["Task start",12.5,false,0,3,60,72.5,"10:04"])");
  EXPECT_EQ(latency, (LatencyEntry{"Task start", 12.5, false, 0u, 3u, 60.0, 72.5, "10:04"}));

  const auto duration = read_both_forms<DurationEntry>(
      R"({"behaviorName":"Crying","duration":30,"startElapsed":12,"endElapsed":42,"wallSec":14})",
      R"(["Crying",30,12,42,14])");
  EXPECT_EQ(duration, (DurationEntry{"Crying", 30.0, 12.0, 42.0, 14.0}));

  const auto narrative = read_both_forms<NarrativeEntry>(
      R"({"text":"Sat with peers","elapsed":5,"wallSec":6.5,"tags":["calm","peer"]})",
      R"(["Sat with peers",5,6.5,["calm","peer"]])");
  EXPECT_EQ(narrative, (NarrativeEntry{"Sat with peers", 5.0, 6.5, std::vector<std::string>{"calm", "peer"}}));

  // The nested records switch form between the two inputs: the object text writes antecedent as an
  // object and consequence as an array, and the array text does the reverse. Equal results show
  // that the form is chosen anew at each nested record. The consequence text is null in one input
  // and absent in the other, and both must read as no value.
  const auto abc = read_both_forms<AbcEntry>(
      R"({"behaviors":["Hitting","Yelling"],"behaviorDescription":"Hit desk","antecedent":{"tags":["demand"],"text":"Asked to write"},
          "consequence":[["removed"],null],"elapsed":61,"wallSec":63,"activity":"a1","activityText":"Writing"})",
      R"([["Hitting","Yelling"],"Hit desk",[["demand"],"Asked to write"],{"tags":["removed"]},61,63,"a1","Writing"])");
  // The nested and list fields are checked one by one here. Fields not named below are covered by
  // the comparison of the two forms.
  EXPECT_EQ(abc.behaviors, (std::vector<std::string>{"Hitting", "Yelling"}));
  EXPECT_EQ(abc.antecedent, (AbcTag{std::vector<std::string>{"demand"}, "Asked to write"}));
  EXPECT_EQ(abc.consequence, (AbcTag{std::vector<std::string>{"removed"}, std::nullopt}));
  EXPECT_EQ(abc.activity_text, "Writing");

  const auto note = read_both_forms<LogEntry>(R"({"text":"Off task","interval":4,"tags":["t"],"elapsed":40,"wallSec":41})",
                                              R"(["Off task",4,["t"],40,41])");
  EXPECT_EQ(note, (LogEntry{"Off task", 4u, std::vector<std::string>{"t"}, 40.0, 41.0}));

  // The total, 4294967295, is 2^32 - 1, the largest u32. The next integer up is refused for
  // LogEntry's interval in RefuseTheFirstFaultyField.
  const auto stat = read_both_forms<SummaryBehaviorStat>(
      R"({"pct":25,"occurred":5,"scored":20,"total":4294967295,"rate":0.5})", R"([25,5,20,4294967295,0.5])");
  EXPECT_EQ(stat, (SummaryBehaviorStat{25.0, 5u, 20u, 4294967295u, 0.5}));

  const auto definition = read_both_forms<BehaviorDefinition>(R"({"name":"Eloping","definition":"Leaves the room"})",
                                                              R"(["Eloping","Leaves the room"])");
  EXPECT_EQ(definition, (BehaviorDefinition{"Eloping", "Leaves the room"}));
}

// Gives just the required keys, so the other fields must come out empty. The object form is
// needed, since an array that leaves out optional elements is refused for its length.
TEST(EntryRecords, ReadMinimalExamples) {
  EXPECT_EQ(read_ok<ActivitySetEntry>(R"({"id":"a1"})"), (ActivitySetEntry{"a1", {}, {}, {}}));
  EXPECT_EQ(read_ok<ActivityLogEntry>(R"({"activity":"a1"})"), (ActivityLogEntry{"a1", {}, {}, {}, {}, {}}));
  EXPECT_EQ(read_ok<LatencyEntry>(R"({"behaviorName":"b","noResponse":true})"),
            (LatencyEntry{"b", {}, true, {}, {}, {}, {}, {}}));
  EXPECT_EQ(read_ok<DurationEntry>(R"({"behaviorName":"b","startElapsed":12})"), (DurationEntry{"b", {}, 12.0, {}, {}}));
  EXPECT_EQ(read_ok<NarrativeEntry>(R"({"text":"n"})"), (NarrativeEntry{"n", {}, {}, {}}));
  EXPECT_EQ(read_ok<AbcTag>(R"({})"), (AbcTag{}));
  // behaviors must be present but may be empty, so this equals a default AbcEntry, whereas an
  // absent or null behaviors is an error.
  EXPECT_EQ(read_ok<AbcEntry>(R"({"behaviors":[]})"), (AbcEntry{}));
  EXPECT_EQ(read_ok<LogEntry>(R"({"text":"n"})"), (LogEntry{"n", {}, {}, {}, {}}));
  EXPECT_EQ(read_ok<SummaryBehaviorStat>(R"({})"), (SummaryBehaviorStat{}));
  EXPECT_EQ(read_ok<BehaviorDefinition>(R"({"name":"b"})"), (BehaviorDefinition{"b", {}}));
}

// Most rows plant a single fault, so the message shows which rule the field follows.
TEST(EntryRecords, RefuseTheFirstFaultyField) {
  // Two refusals of numbers are kept apart: 3.0 is the wrong type for a u32 even though it is
  // whole, while -1 and 4294967296 are integers out of range and give "invalid value". Nothing is
  // coerced, so 0 and "false" are not booleans. A fault inside a nested record is reported without
  // its path: the 1 in consequence.tags yields only the element's own message.
  testing::expect_outcomes({
      {outcome<ActivitySetEntry>, R"({"label":"x"})", "missing field `id`"},
      {outcome<ActivityLogEntry>, R"({"activity":"a","startWallSec":"9:00"})",
       "invalid type: string \"9:00\", expected f64"},
      {outcome<LatencyEntry>, R"({"behaviorName":"b","noResponse":0})", "invalid type: integer `0`, expected a boolean"},
      {outcome<LatencyEntry>, R"({"behaviorName":"b","noResponse":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {outcome<LatencyEntry>, R"({"behaviorName":"b","noResponse":true,"trialNumber":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {outcome<LatencyEntry>, R"({"behaviorName":"b","noResponse":true,"trialNumber":-1})",
       "invalid value: integer `-1`, expected u32"},
      {outcome<DurationEntry>, R"({"behaviorName":"b"})", "missing field `startElapsed`"},
      {outcome<NarrativeEntry>, R"({"text":"n","tags":"calm"})", "invalid type: string \"calm\", expected a sequence"},
      {outcome<AbcEntry>, R"({})", "missing field `behaviors`"},
      {outcome<AbcEntry>, R"({"behaviors":null})", "invalid type: null, expected a sequence"},
      {outcome<AbcEntry>, R"({"behaviors":[],"antecedent":null})", "ok"},
      {outcome<AbcEntry>, R"({"behaviors":[],"antecedent":1})", "invalid type: integer `1`, expected struct AbcTag"},
      {outcome<AbcEntry>, R"({"behaviors":[],"consequence":{"tags":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {outcome<LogEntry>, R"({"text":"n","interval":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {outcome<SummaryBehaviorStat>, R"({"occurred":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {outcome<SummaryBehaviorStat>, R"([1,2,3,4,5,6])", "invalid length 6, expected fewer elements in array"},
      {outcome<BehaviorDefinition>, R"(["b"])", "invalid length 1, expected struct BehaviorDefinition with 2 elements"},
  });
}

}  // namespace
}  // namespace palisor::ai_inputs

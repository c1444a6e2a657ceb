// The shared data blocks: duration and latency summaries and the one-line ABC entry, as whole
// texts.
#include "prompt_library/portrait_pipeline/shared_blocks.hpp"

#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

namespace palisor::prompt_library::portrait_pipeline {
namespace {

using ai_inputs::AbcEntry;
using ai_inputs::AbcTag;
using ai_inputs::DurationEntry;
using ai_inputs::LatencyEntry;

// Builds entries in memory and compares the exact text of duration_summary_block,
// latency_summary_block and abc_entry_line. The small factories episode, trial and abc fill in the
// fields a case needs and leave the others at fixed or default values. The two summaries group
// entries by name and return whole indented elements, or an empty string if there is nothing to
// show; the ABC function returns one line without a line break.
DurationEntry episode(std::string name, std::optional<double> seconds) { return {std::move(name), seconds, 0.0, {}, {}}; }

// Latency and no_response are set independently, so a case can also build a trial that has both,
// or neither.
LatencyEntry trial(std::string name, std::optional<double> latency, bool no_response = false) {
  LatencyEntry entry;
  entry.behavior_name = std::move(name);
  entry.latency = latency;
  entry.no_response = no_response;
  return entry;
}

std::string durations(const std::vector<DurationEntry>& entries, double session) {
  std::vector<const DurationEntry*> refs;
  // The loop variable must be a reference. A copy would make the pointers refer to an object that
  // is gone after each round, whereas these point into the caller's vector, which outlives the
  // call.
  for (const auto& entry : entries) refs.push_back(&entry);
  return duration_summary_block(refs, session);
}

TEST(SharedBlocks, DurationSummary) {
  // An episode without a duration still counts as an episode but adds 0 seconds. A range is
  // printed from two episodes on.
  EXPECT_EQ(durations({episode("Hit", 30), episode("Hit", 90), episode("Yell", std::nullopt)}, 600),
            "  <duration_summary session=\"600s\">\n"
            "    Hit: 2 episodes, total 120s (20% of session), mean 60s, range 30-90s\n"
            "    Yell: 1 episode, total 0s (0% of session), mean 0s\n"
            "  </duration_summary>\n");
  // Totals and ranges truncate, means and percents round; no percent without a session length.
  EXPECT_EQ(durations({episode("A<b>", 2.6), episode("A<b>", 2.6), episode("a<b>", 1)}, 0),
            "  <duration_summary session=\"0s\">\n"
            "    A&lt;b&gt;: 2 episodes, total 5s, mean 3s, range 2-2s\n"
            "    a&lt;b&gt;: 1 episode, total 1s, mean 1s\n"
            "  </duration_summary>\n");
  // The session length is cut to 599, while the share is rounded: 10 of 599.9 is 1.67 percent,
  // shown as 2.
  EXPECT_EQ(durations({episode("Hit", 10)}, 599.9),
            "  <duration_summary session=\"599s\">\n    Hit: 1 episode, total 10s (2% of session), mean 10s\n"
            "  </duration_summary>\n");
  EXPECT_EQ(durations({episode("Hit", 10)}, -5),
            "  <duration_summary session=\"-5s\">\n    Hit: 1 episode, total 10s, mean 10s\n  </duration_summary>\n");
  EXPECT_EQ(durations({}, 600), "");
}

TEST(SharedBlocks, LatencySummary) {
  // no_response wins over a latency that is also set: the first trial has 1 second but counts as
  // unanswered.
  EXPECT_EQ(latency_summary_block({trial("Hit", 1, true), trial("Hit", std::nullopt, true), trial("Kick", 2, true)}),
            "  <latency_summary>\n    No response: 3 opportunities (no latency recorded)\n  </latency_summary>\n");
  EXPECT_EQ(latency_summary_block({trial("Hit", 4.5)}),
            "  <latency_summary>\n    Hit: 1 opportunity, mean latency 5s\n  </latency_summary>\n");
  // Hit has 3.9 and 10.2: the mean 7.05 rounds to 7 and the range is cut to 3-10. The trial with
  // neither a latency nor the no-response mark is not counted anywhere.
  EXPECT_EQ(latency_summary_block({trial("Hit", 3.9), trial("Sit", 2), trial("Hit", 10.2), trial("Hit", std::nullopt),
                                   trial("Sit", 0, true)}),
            "  <latency_summary>\n"
            "    Hit: 2 opportunities, mean latency 7s, range 3-10s\n"
            "    Sit: 1 opportunity, mean latency 2s\n"
            "    No response: 1 opportunity (no latency recorded)\n"
            "  </latency_summary>\n");
  // The list is not empty, but it holds no countable trial, so no empty element is written.
  EXPECT_EQ(latency_summary_block({trial("Hit", std::nullopt)}), "");
  EXPECT_EQ(latency_summary_block({}), "");
}

AbcEntry abc(std::vector<std::string> behaviors) {
  AbcEntry entry;
  entry.behaviors = std::move(behaviors);
  return entry;
}

TEST(SharedBlocks, AbcEntryLine) {
  AbcEntry full = abc({"Hit", "Kick"});
  full.elapsed = 125;
  // Differs from elapsed on purpose: 130 seconds print as 2:10, where elapsed would give 2:05.
  full.wall_sec = 130;
  full.activity = "small-group";
  full.antecedent = AbcTag{std::vector<std::string>{"Demand"}, "\"say no\""};
  full.antecedent->text = "say \"no\"";
  EXPECT_EQ(abc_entry_line(full, std::nullopt),
            "[2:10] [Small group work] Hit and Kick \u2014 A: Demand (\"say &apos;no&apos;\")");

  // With no behaviours the line starts with the separator. A dash inside free text is kept.
  AbcEntry consequence_only = abc({});
  consequence_only.consequence = AbcTag{std::nullopt, "walked \u2014 away"};
  EXPECT_EQ(abc_entry_line(consequence_only, std::nullopt), " \u2014 C: (\"walked \u2014 away\")");

  // The signs that structure the line are replaced in names and tags: bar and arrow by a space,
  // the long dash by a hyphen. Otherwise user text could pass for a separator.
  AbcEntry both = abc({"a|b", "c\u2192d", "e\u2014f", ""});
  both.wall_sec = 99;  // no elapsed: no time stamp
  both.behavior_description = "  hits  <hard>  ";
  both.antecedent = AbcTag{std::vector<std::string>{" ", "Task \u2014 hard", "Noise"}, "  "};
  both.consequence = AbcTag{std::vector<std::string>{"Ignored"}, std::nullopt};
  EXPECT_EQ(abc_entry_line(both, std::nullopt),
            "a b, c d, e-f and  (hits &lt;hard&gt;) \u2014 A: Task - hard, Noise \u2192 C: Ignored");

  AbcEntry long_time = abc({"Yell"});
  // 4503 seconds are 75 minutes and 3 seconds; the fraction is cut, and minutes run past 59.
  long_time.elapsed = 4503.9;
  long_time.antecedent = AbcTag{std::vector<std::string>{"  "}, std::nullopt};  // nothing left: no side
  EXPECT_EQ(abc_entry_line(long_time, std::nullopt), "[75:03] Yell");
  // Negative times are held at zero.
  long_time.elapsed = -3;
  EXPECT_EQ(abc_entry_line(long_time, std::nullopt), "[0:00] Yell");
}

TEST(SharedBlocks, AbcActivityLabels) {
  const std::vector<ai_inputs::ActivitySetEntry> set = {
      {"centers", "C", std::nullopt, "  Learning centers  "},
      {"math", "Math", std::nullopt, "  "},
      {"math", "Math 2", std::nullopt, "Math block"},
  };
  // The activity is trimmed before the lookup. Typed text, if not blank, replaces the label, but
  // without an activity it is ignored. An id found nowhere is shown with its hyphens as spaces,
  // and a bare "other" gives no label.
  const struct {
    std::optional<std::string> activity;
    std::optional<std::string> text;
    std::string line;
  } cases[] = {
      {"free-time", std::nullopt, "[free time] Hit"},
      {"other", std::nullopt, "Hit"},
      {"other", "recess", "[recess] Hit"},
      {" centers ", std::nullopt, "[Learning centers] Hit"},
      {"math", std::nullopt, "[math] Hit"},  // the first match has no usable full label; no later entry is tried
      {"transition", "  ", "[Transition] Hit"},
      {"circle-time", " Rug | time ", "[Rug time] Hit"},
      {"  ", "typed", "Hit"},
      {std::nullopt, "typed", "Hit"},
  };
  for (const auto& c : cases) {
    AbcEntry entry = abc({"Hit"});
    entry.activity = c.activity;
    entry.activity_text = c.text;
    EXPECT_EQ(abc_entry_line(entry, set), c.line) << c.activity.value_or("(none)");
  }
}

}  // namespace
}  // namespace palisor::prompt_library::portrait_pipeline

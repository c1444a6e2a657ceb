// The session digest prompt as whole texts for a session of each method, with and without
// activities and with sparse data; the word budget; and each failure text in check order.
#include "prompt_library/portrait_pipeline/session_digest.hpp"

#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixture_pack.hpp"

namespace palisor::prompt_library::portrait_pipeline {
namespace {

using ai_inputs::SessionDigestInput;

// Pins down, character for character, the messages that build_session_digest_prompt returns and
// the error texts it gives for input it rejects. A test writes a session as JSON,
// digest_input_from parses it, and user_text builds the prompt, checks the system message and
// hands back the user text for comparison. Rejected input goes through failure instead, partly
// with structs filled in field by field, since a value such as NaN cannot be written in JSON. The
// helpers share one constant prompt set, whose bracketed marker texts show where a pack text lands
// in the result.
const DigestPromptSet kDigestPrompts{"[digest.system]", "[digest.sparse_data_instruction]"};
constexpr std::string_view kSparse = "[digest.sparse_data_instruction]";

// Reports a parse failure with EXPECT, because ASSERT cannot be used in a function that returns a
// value, and then goes on with a default input. The streamed error text is evaluated only when the
// expectation fails, so error() is not called on a good result.
SessionDigestInput digest_input_from(std::string_view json) {
  auto input = ai_inputs::read_input<SessionDigestInput>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return input.value_or(SessionDigestInput{});
}

// The user message of a prompt that must build.
std::string user_text(SessionDigestInput input) {
  // The input is taken by value and moved on, so a caller that passes a named object keeps its own
  // copy unchanged.
  auto messages = build_session_digest_prompt(std::move(input), kDigestPrompts);
  EXPECT_TRUE(messages) << messages.error();
  // EXPECT does not end the function, so this return keeps the lines below from dereferencing a
  // result that holds an error.
  if (!messages) return {};
  EXPECT_EQ(messages->size(), 2u);
  // Checked here once, so that the tests built on this helper need to compare nothing but the user
  // message.
  EXPECT_EQ(messages->at(0), (ChatMessage{"system", "[digest.system]"}));
  EXPECT_EQ(messages->at(1).role, "user");
  return messages->at(1).content;
}

// Gives the whole error text, prefix included, or the marker "(built)" when a prompt was made, so
// that one string comparison covers both outcomes.
std::string failure(SessionDigestInput input) {
  auto messages = build_session_digest_prompt(std::move(input), kDigestPrompts);
  return messages ? std::string("(built)") : messages.error();
}

TEST(SessionDigest, AnIntervalSessionWithAPeer) {
  // The 37.5 percent rounds up to 38, and the peer rate is joined to the behaviour by its name.
  // The date is read but has no line in the text. The session carries no notes and no ABC entries,
  // so the sparse instruction follows the word budget directly, with no separator between them.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","studentPronouns":"they/them/their","date":"2024-03-05",
      "method":"PARTIAL_INTERVAL","duration":600,"wallMinutes":10,"intervalCount":40,
      "behaviorRates":[{"name":"Off-task","pct":37.5}],"peerBehaviorRates":[{"name":"Off-task","pct":12}]})")),
            "<session>\n"
            "  <context>\n"
            "    Student: Sam (they/them/their)\n"
            "    Method: partial interval, 40 intervals, 10 minutes\n"
            "  </context>\n"
            "  <behaviors>\n"
            "    <behavior name=\"Off-task\">\n"
            "      Interval occurrence: 38%\n"
            "      Peer: 12%\n"
            "    </behavior>\n"
            "  </behaviors>\n"
            "</session>\n\nWord budget: up to 80 words." +
                std::string(kSparse));
}

// Under FREQUENCY, pct is a rate per minute and count a number of events, and either may be
// absent. Hit has 12.5 and 0.26, shown as 13 and 0.3; Yell has no count and gets a Rate line; Kick
// has no rate, so its count stands alone. Peer names must match in case too, so "hit" gives Hit no
// Peer line. Of the two peers named Yell the first wins: 4 at 0.05, shown as 0.1, and not 7.
TEST(SessionDigest, AFrequencySessionWithActivitiesAndNotes) {
  // The 1230 seconds are 20.5 minutes, shown as 21. A note gets a stamp only if it has elapsed,
  // but the stamp then prefers wallSec: 130.7 prints as 2:10, while the note with wallSec alone
  // has none. Minutes do not roll over into hours, so 3600 prints as 60:00. In the activities a
  // total is cut, 3.9 to 3, a rate of 0.25 prints as 0.2, and 0.3 percent reads "under 1%". Recess
  // has no rates but still gets its element. User text is escaped in element bodies and attributes
  // alike.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Ana & Bo","date":"d","method":"FREQUENCY","duration":1230,
      "context":"Gym","sessionNotes":"gym was <loud>",
      "behaviorRates":[{"name":"Hit","pct":0.26,"count":12.5},{"name":"Yell","pct":2},{"name":"Kick","count":3},
                       {"name":"Run","count":1}],
      "peerBehaviorRates":[{"name":"hit","pct":9},{"name":"Yell","count":4,"pct":0.05},{"name":"Yell","pct":7},
                           {"name":"Kick","pct":1}],
      "notes":[{"text":"Sat \"down\"","elapsed":75.9,"wallSec":130.7,"tags":["calm","<quiet>"]},
               {"text":"","elapsed":3600,"tags":[]},{"text":"wall only","wallSec":40}],
      "activityBreakdown":[{"activity":"Math & reading","timePct":60,"behaviorRates":[
          {"name":"Hit","total":3.9},{"name":"Yell","total":2,"rate":0.25},{"name":"Kick","pct":0.3},
          {"name":"Run","pct":50,"rate":1}]},
        {"activity":"Recess","timePct":40,"behaviorRates":[]}]})")),
            "<session>\n"
            "  <context>\n"
            "    Student: Ana &amp; Bo\n"
            "    Method: frequency recording, 21 minutes\n"
            "    Setting: Gym\n"
            "    Session notes: gym was &lt;loud&gt;\n"
            "  </context>\n"
            "  <behaviors>\n"
            "    <behavior name=\"Hit\">\n"
            "      Count: 13 (0.3 per minute)\n"
            "    </behavior>\n"
            "    <behavior name=\"Yell\">\n"
            "      Rate: 2.0 per minute\n"
            "      Peer: 4 (0.1 per minute)\n"
            "    </behavior>\n"
            "    <behavior name=\"Kick\">\n"
            "      Count: 3\n"
            "      Peer: 1.0 per minute\n"
            "    </behavior>\n"
            "    <behavior name=\"Run\">\n"
            "      Count: 1\n"
            "    </behavior>\n"
            "  </behaviors>\n"
            "  <observer_notes>\n"
            "    [2:10] [calm, &lt;quiet&gt;] Sat &quot;down&quot;\n"
            "    [60:00] \n"
            "    wall only\n"
            "  </observer_notes>\n"
            "  <activity_breakdown>\n"
            "    <activity name=\"Math &amp; reading\" time_pct=\"60\">\n"
            "      <behavior name=\"Hit\">3 events</behavior>\n"
            "      <behavior name=\"Yell\">2 events (0.2/min)</behavior>\n"
            "      <behavior name=\"Kick\">under 1%</behavior>\n"
            "      <behavior name=\"Run\">50%</behavior>\n"
            "    </activity>\n"
            "    <activity name=\"Recess\" time_pct=\"40\">\n"
            "    </activity>\n"
            "  </activity_breakdown>\n"
            "</session>\n\nWord budget: up to 80 words.");
}

// For ABC, behaviour rates and the activity breakdown leave no trace in the text, and the method
// line gives the number of entries in place of minutes. The tag totals come from
// abcCountingEntries, while the entry lines come from abcEntries, so the two lists may hold
// different tags but must be equally long, here three each.
TEST(SessionDigest, AnAbcSessionCountsTagsOverTheCountingList) {
  // Over the counting list Demand occurs three times, Noise twice and demand once; the displayed
  // entries alone would give one of each. Tags are trimmed, blank ones are dropped, and case keeps
  // Demand and demand apart. The higher count comes first, although Noise is met before Demand.
  // The activity id "math" is replaced by its full label from activitySet, and double quotes in
  // the consequence text become escaped apostrophes, because the line puts its own quotes around
  // that text.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","date":"d","method":"ABC","duration":60,"context":"Gym",
      "sessionNotes":"Gym class was loud",
      "behaviorRates":[{"name":"ignored in the text","pct":5}],
      "activityBreakdown":[{"activity":"ignored too","timePct":5,"behaviorRates":[]}],
      "activitySet":[{"id":"math","full":"Math block"}],
      "abcEntries":[
        {"behaviors":["Hit"],"elapsed":5,"activity":"math","antecedent":{"tags":["Demand"]},
         "consequence":{"tags":["Ignored"],"text":"looked \"away\""}},
        {"behaviors":["Hit","Kick"],"antecedent":{"tags":[" demand","Noise"]}},
        {"behaviors":["Yell"],"antecedent":{"text":"asked"}}],
      "abcCountingEntries":[
        {"behaviors":[],"antecedent":{"tags":["Noise","Demand"]}},
        {"behaviors":[],"antecedent":{"tags":["Demand"," demand","   "]},"consequence":{"tags":["Ignored"]}},
        {"behaviors":[],"antecedent":{"tags":["Noise","Demand"]}}]})")),
            "<session>\n"
            "  <context>\n"
            "    Student: Sam\n"
            "    Method: ABC recording, 3 entries\n"
            "    Session notes: Gym class was loud\n"
            "  </context>\n"
            "  <abc_entries count=\"3\">\n"
            "    [0:05] [Math block] Hit \u2014 A: Demand \u2192 C: Ignored (\"looked &apos;away&apos;\")\n"
            "    Hit and Kick \u2014 A: demand, Noise\n"
            "    Yell \u2014 A: (\"asked\")\n"
            "    Antecedent tags: Demand 3, Noise 2, demand 1\n"
            "    Consequence tags: Ignored 1\n"
            "  </abc_entries>\n"
            "</session>\n\nWord budget: up to 80 words.");
}

TEST(SessionDigest, AbcWithoutEntriesAndOneEntry) {
  // A counting list with no entries agrees with the absent abcEntries, so the length check passes.
  // With nothing to list, the abc_entries element is left out altogether, and the session counts
  // as sparse.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","date":"d","method":"ABC","duration":60,
      "abcCountingEntries":[]})")),
            "<session>\n  <context>\n    Student: Sam\n    Method: ABC recording, 0 entries\n  </context>\n"
            "</session>\n\nWord budget: up to 80 words." +
                std::string(kSparse));
  // Without a counting list the tags are counted over abcEntries itself. Repeats within one entry
  // each count, which gives Demand 2. A single ABC entry is enough to keep the sparse instruction
  // away.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","date":"d","method":"ABC","duration":60,
      "abcEntries":[{"behaviors":["Hit"],"antecedent":{"tags":["Demand"," demand","Demand"]}}]})")),
            "<session>\n  <context>\n    Student: Sam\n    Method: ABC recording, 1 entry\n  </context>\n"
            "  <abc_entries count=\"1\">\n    Hit \u2014 A: Demand, demand, Demand\n"
            "    Antecedent tags: Demand 2, demand 1\n  </abc_entries>\n"
            "</session>\n\nWord budget: up to 80 words.");
}

TEST(SessionDigest, DurationAndLatencySessions) {
  // Only the entries of the session's own method are summarised, so the latency entry is ignored
  // here. Hit has 30 and 90 seconds: total 120, a fifth of 600, mean 60. The episode without a
  // duration is left out, whereas duration_summary_block, when called directly, prints such an
  // episode with 0s. The setting stays because "gym" and "Gym" differ in case.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","date":"d","method":"DURATION","duration":600,
      "context":"gym","sessionNotes":"Gym class was loud",
      "durationEntries":[{"behaviorName":"Hit","duration":30,"startElapsed":0},
                         {"behaviorName":"Skipped","startElapsed":5},
                         {"behaviorName":"Hit","duration":90,"startElapsed":50}],
      "latencyEntries":[{"behaviorName":"Sit","latency":3,"noResponse":false}]})")),
            "<session>\n  <context>\n    Student: Sam\n    Method: duration recording, 10 minutes\n"
            "    Setting: gym\n    Session notes: Gym class was loud\n  </context>\n"
            "  <duration_summary session=\"600s\">\n"
            "    Hit: 2 episodes, total 120s (20% of session), mean 60s, range 30-90s\n"
            "  </duration_summary>\n"
            "</session>\n\nWord budget: up to 80 words.");
  // The reverse case: the duration entry is now the one ignored. The trial without a response goes
  // to its own line and does not enter the mean. Latency entries and a setting do not count as
  // qualitative data, so the sparse instruction is added. The 29 seconds round to 0 minutes.
  EXPECT_EQ(user_text(digest_input_from(R"({"studentName":"Sam","date":"d","method":"LATENCY","duration":29,
      "context":"Hall",
      "durationEntries":[{"behaviorName":"Hit","duration":30,"startElapsed":0}],
      "latencyEntries":[{"behaviorName":"Sit","latency":3,"noResponse":false},
                        {"behaviorName":"Sit","noResponse":true}]})")),
            "<session>\n  <context>\n    Student: Sam\n    Method: latency recording, 0 minutes\n"
            "    Setting: Hall\n  </context>\n"
            "  <latency_summary>\n    Sit: 1 opportunity, mean latency 3s\n"
            "    No response: 1 opportunity (no latency recorded)\n  </latency_summary>\n"
            "</session>\n\nWord budget: up to 80 words." +
                std::string(kSparse));
}

TEST(SessionDigest, AnecdotalSessionsAreNeverSparse) {
  // Nothing beyond the required fields is given, which would make a session of another method
  // sparse, yet no instruction follows the budget. The 90 seconds are 1.5 minutes, shown as 2.
  const std::string bare = R"({"studentName":"Sam","date":"d","method":"ANECDOTAL","duration":90})";
  EXPECT_EQ(user_text(digest_input_from(bare)),
            "<session>\n  <context>\n    Student: Sam\n    Method: anecdotal recording, 2 minutes\n  </context>\n"
            "</session>\n\nWord budget: up to 80 words.");
}

TEST(SessionDigest, SparseDataNeedsNoQualitativeData) {
  // The extra text is pasted in just before the closing brace, so it must begin with a comma
  // whenever it adds a member.
  const auto sparse = [](std::string_view extra) {
    const std::string text = user_text(digest_input_from(
        std::string(R"({"studentName":"Sam","date":"d","method":"FREQUENCY","duration":60,)"
                    R"("behaviorRates":[{"name":"Hit","count":2}])") +
        std::string(extra) + "}"));
    // Joining the end of the budget line to the instruction checks that the instruction comes last
    // and that nothing stands between the two.
    return text.ends_with(std::string("words.") + std::string(kSparse));
  };
  EXPECT_TRUE(sparse(""));
  EXPECT_TRUE(sparse(R"(,"sessionNotes":"")"));
  // Lists that are present but hold nothing count the same as absent ones.
  EXPECT_TRUE(sparse(R"(,"notes":[],"abcEntries":[])"));
  // Timed episodes are numbers, not description, so they leave the session sparse.
  EXPECT_TRUE(sparse(R"(,"durationEntries":[{"behaviorName":"Hit","duration":3,"startElapsed":0}])"));
  // The session notes are not trimmed for this test: a single space already counts as notes.
  EXPECT_FALSE(sparse(R"(,"sessionNotes":" ")"));
  EXPECT_FALSE(sparse(R"(,"notes":[{"text":"x"}])"));
  EXPECT_FALSE(sparse(R"(,"abcEntries":[{"behaviors":[]}])"));  // any method's ABC entries count
}

TEST(SessionDigest, MinutesAndIntervals) {
  // Cuts the method line out of the whole text, from its indentation up to but not including the
  // line break, so that these cases do not depend on the other lines.
  const auto method_line = [](std::string_view json) {
    const std::string text = user_text(digest_input_from(json));
    const auto at = text.find("    Method: ");
    return text.substr(at, text.find('\n', at) - at);
  };
  // 89 seconds are 1.48 minutes and round down to 1. The word "minutes" stays plural even then,
  // and a missing intervalCount prints as 0 intervals.
  EXPECT_EQ(method_line(R"({"studentName":"S","date":"d","method":"WHOLE_INTERVAL","duration":89})"),
            "    Method: whole interval, 0 intervals, 1 minutes");
  // Exactly half a minute rounds up: 90 seconds are 1.5 minutes and print as 2.
  EXPECT_EQ(method_line(R"({"studentName":"S","date":"d","method":"MOMENTARY_TIME","duration":90,"intervalCount":7})"),
            "    Method: momentary time, 7 intervals, 2 minutes");
  EXPECT_EQ(method_line(R"({"studentName":"S","date":"d","method":"FREQUENCY","duration":29})"),
            "    Method: frequency recording, 0 minutes");
  // wallMinutes takes precedence over the duration, which would give 9000 / 60 = 150.
  EXPECT_EQ(method_line(R"({"studentName":"S","date":"d","method":"DURATION","duration":9000,"wallMinutes":7})"),
            "    Method: duration recording, 7 minutes");
  // The quotient is far beyond a 64-bit integer, and the result stops at the largest unsigned
  // value, 2^64 - 1. Converting such a double directly would be undefined behaviour in C++, so the
  // limit has to be applied before the conversion.
  EXPECT_EQ(method_line(R"({"studentName":"S","date":"d","method":"FREQUENCY","duration":1e300})"),
            "    Method: frequency recording, 18446744073709551615 minutes");
}

TEST(SessionDigest, TheSettingLineGivesWayToNotesThatBeginWithIt) {
  // ANECDOTAL keeps the rest of the text short, and a duration of 0 is accepted, since only
  // negative values are refused. The search looks for the indented label, not for the setting's
  // own words, which may also occur in the notes.
  const auto has_setting = [](std::string_view extra) {
    return user_text(digest_input_from(std::string(R"({"studentName":"S","date":"d","method":"ANECDOTAL","duration":0)") +
                                std::string(extra) + "}"))
               .find("    Setting: ") != std::string::npos;
  };
  // The notes already open with the setting, so a separate line would say it twice.
  EXPECT_FALSE(has_setting(R"(,"context":"Gym","sessionNotes":"Gym class was loud")"));
  // The comparison is exact, so a difference in case keeps the line.
  EXPECT_TRUE(has_setting(R"(,"context":"gym","sessionNotes":"Gym class was loud")"));
  // The test runs one way: the notes must begin with the setting. Notes that are merely the
  // beginning of a longer setting do not replace it.
  EXPECT_TRUE(has_setting(R"(,"context":"Gym class","sessionNotes":"Gym")"));
  EXPECT_TRUE(has_setting(R"(,"context":"Gym")"));
  EXPECT_TRUE(has_setting(R"(,"context":"Gym","sessionNotes":"")"));
  EXPECT_FALSE(has_setting(R"(,"context":"","sessionNotes":"x")"));
}

TEST(SessionDigest, WordBudget) {
  // `notes` observer notes, `abc` ABC entries of the behaviour "Hitting" or, every second one,
  // of `other_behaviors`, the behaviour rates `rates`, and optionally one activity.
  const auto budget = [](std::string_view method, int notes, int abc, std::string_view other_behaviors,
                         std::string_view rates, bool breakdown) {
    // The JSON is put together piece by piece, because the cases vary the number of notes and
    // entries, which would be long to write out.
    std::string json = R"({"studentName":"S","date":"d","duration":60,"method":")" + std::string(method) + "\"";
    json += R"(,"notes":[)";
    for (int i = 0; i < notes; ++i) json += std::string(i ? "," : "") + R"({"text":"n"})";
    json += R"(],"abcEntries":[)";
    for (int i = 0; i < abc; ++i) {
      // Entries with an even index have "Hitting" and those with an odd index the other list. That
      // argument brings its own quotes, so it can hold several names separated by commas.
      json += std::string(i ? "," : "") + R"({"behaviors":[)" + std::string(i % 2 ? other_behaviors : "\"Hitting\"") + "]}";
    }
    json += R"(],"behaviorRates":[)" + std::string(rates) + "]";
    if (breakdown) json += R"(,"activityBreakdown":[{"activity":"a","timePct":1,"behaviorRates":[]}])";
    const std::string text = user_text(digest_input_from(json + "}"));
    // The 6 is the length of "up to ", so the number starts at this position. The first match is
    // taken, which means no text given to a case may contain these words.
    const auto at = text.find("up to ") + 6;
    return std::stoi(text.substr(at, text.find(' ', at) - at));
  };
  const std::string one_rate = R"({"name":"Hit","count":1})";
  // Three rates but two different names, since Hit is repeated.
  const std::string two_rates = one_rate + R"(,{"name":"Kick","count":1},{"name":"Hit","count":2})";
  // Five notes stay in the lowest step, and the sixth, in the next case, lifts the budget to 150.
  EXPECT_EQ(budget("FREQUENCY", 5, 0, "", one_rate, false), 80);
  EXPECT_EQ(budget("FREQUENCY", 6, 0, "", one_rate, false), 150);
  // Eleven notes are one short of the top step, so neither a second behaviour nor an activity
  // helps.
  EXPECT_EQ(budget("FREQUENCY", 11, 0, "", two_rates, true), 150);
  // Twelve notes alone are not enough for 200. The next two cases add one thing each, first an
  // activity and then a second behaviour name, and either one suffices.
  EXPECT_EQ(budget("FREQUENCY", 12, 0, "", one_rate, false), 150);
  EXPECT_EQ(budget("FREQUENCY", 12, 0, "", one_rate, true), 200);
  EXPECT_EQ(budget("FREQUENCY", 12, 0, "", two_rates, false), 200);
  EXPECT_EQ(budget("FREQUENCY", 11, 30, "\"Kicking\"", two_rates, true), 150);  // ABC entries count only for ABC
  // For ABC, notes and entries are added together: 2 + 4 = 6 reaches the middle step, though
  // neither number would do so alone.
  EXPECT_EQ(budget("ABC", 2, 4, "\"Hitting\"", "", false), 150);
  // Twelve entries meet the count, but they all name the same behaviour, so the budget stays at
  // 150.
  EXPECT_EQ(budget("ABC", 0, 12, "\"Hitting\"", "", false), 150);
  EXPECT_EQ(budget("ABC", 0, 12, "\"Hitting\",\"\"", R"({"name":"Hit","pct":1},{"name":"Kick","pct":2})", true),
            150);  // empty names, rates and activities do not count
  // The entries now alternate between Hitting and Kicking. For ABC the different names are taken
  // from the entries, and two of them open the top step.
  EXPECT_EQ(budget("ABC", 0, 12, "\"Kicking\"", "", false), 200);
}

TEST(SessionDigest, FailuresInCheckOrder) {
  using ai_inputs::ActivityBehaviorRate;
  using ai_inputs::BehaviorRate;
  // A minimal input that passes the checks as long as the method is a known one, so a case fails
  // only through what it changes.
  const auto base = [](std::string method) {
    SessionDigestInput input;
    input.student_name = "S";
    input.method = std::move(method);
    input.duration = 60;
    return input;
  };
  const auto with_rates = [&](std::string method, std::vector<BehaviorRate> rates, std::vector<BehaviorRate> peers = {}) {
    SessionDigestInput input = base(std::move(method));
    input.behavior_rates = std::move(rates);
    input.peer_behavior_rates = std::move(peers);
    return input;
  };
  // The method is ABC, whose text does not show the activity breakdown. The errors expected from
  // these cases show that the breakdown is checked all the same.
  const auto with_activity = [&](std::vector<ActivityBehaviorRate> rates) {
    SessionDigestInput input = base("ABC");
    input.activity_breakdown = std::vector<ai_inputs::ActivityBreakdown>{{"a", 10, std::move(rates)}};
    return input;
  };
  SessionDigestInput negative = base("FREQUENCY");
  negative.duration = -0.5;
  // Breaks two rules at once, to show that the method is checked before the duration.
  SessionDigestInput unknown_and_negative = base("frequency");
  unknown_and_negative.duration = -1;
  // Neither NaN nor minus zero compares as less than zero, so a check written as "below zero" lets
  // both through. The expected outcome is a built prompt.
  SessionDigestInput nan_and_minus_zero = with_rates("PARTIAL_INTERVAL", {{"Hit", -0.0, std::nan("")}});
  nan_and_minus_zero.duration = std::nan("");

  // The initialisers follow the field order of the structs: name, pct, count for a behaviour rate,
  // and name, pct, total, rate for an activity rate. Several rows break more than one rule, and
  // the message shows which check runs first. Main rates come before peer rates. In an activity
  // rate, total and then rate are checked before pct, but without a total the rate is passed over:
  // pct -1.5 is reported and rate -3 is not.
  const struct {
    SessionDigestInput input;
    std::string message;
  } cases[] = {
      {base("frequency"), "Unknown observation method: frequency"},
      {base("ABC "), "Unknown observation method: ABC "},
      {unknown_and_negative, "Unknown observation method: frequency"},
      {negative, "duration must be non-negative, got -0.5"},
      {with_rates("FREQUENCY", {{"Hit", -1.0, std::nullopt}}), "behaviorRate.pct must be non-negative, got -1"},
      {with_rates("FREQUENCY", {{"Hit", 1.0, -2.0}}), "behaviorRate.count must be non-negative, got -2"},
      {with_rates("FREQUENCY", {{"Hit", std::nullopt, -3.0}}), "behaviorRate.count must be non-negative, got -3"},
      {with_rates("PARTIAL_INTERVAL", {{"Hit", std::nullopt, 12.0}}),
       "behaviorRate.pct must be present unless FREQUENCY count-only"},
      {with_rates("FREQUENCY", {{"Hit", std::nullopt, std::nullopt}}),
       "behaviorRate.pct must be present unless FREQUENCY count-only"},
      {with_rates("FREQUENCY", {{"Hit", std::nullopt, std::nullopt}}, {{"Hit", -1.0, std::nullopt}}),
       "behaviorRate.pct must be present unless FREQUENCY count-only"},
      {with_rates("WHOLE_INTERVAL", {{"Hit", 1.0, std::nullopt}}, {{"Hit", -0.25, std::nullopt}}),
       "peerBehaviorRate.pct must be non-negative, got -0.25"},
      {with_rates("FREQUENCY", {}, {{"Hit", 1.0, -4.0}}), "peerBehaviorRate.count must be non-negative, got -4"},
      {with_rates("DURATION", {}, {{"Hit", std::nullopt, 1.0}}),
       "peerBehaviorRate.pct must be present unless FREQUENCY count-only"},
      {with_activity({{"Hit", -1.0, -2.0, -3.0}}), "activityBreakdown.behaviorRate.total must be non-negative, got -2"},
      {with_activity({{"Hit", -1.0, 2.0, -3.0}}), "activityBreakdown.behaviorRate.rate must be non-negative, got -3"},
      {with_activity({{"Hit", -1.5, std::nullopt, -3.0}}),
       "activityBreakdown.behaviorRate.pct must be non-negative, got -1.5"},
      {with_activity({{"Hit", std::nullopt, std::nullopt, 1.0}}),
       "activityBreakdown.behaviorRate must carry pct or total+rate"},
      {nan_and_minus_zero, "(built)"},
  };
  // The rows leave out the common prefix, which is added here, except for the row that must build.
  // The input is copied for each call, because the table is constant and failure takes it by
  // value.
  for (const auto& c : cases) {
    const std::string expected = c.message == "(built)" ? c.message : "build_session_digest_prompt: " + c.message;
    EXPECT_EQ(failure(c.input), expected) << c.message;
  }
}

TEST(SessionDigest, TheCountingListMustMatchForAbcOnly) {
  // Three entries against two counting entries, reused below under two methods, so that the method
  // alone decides the outcome.
  const std::string entries = R"("abcEntries":[{"behaviors":["a"]},{"behaviors":["b"]},{"behaviors":["c"]}],
      "abcCountingEntries":[{"behaviors":[]},{"behaviors":[]}])";
  EXPECT_EQ(failure(digest_input_from(R"({"studentName":"S","date":"d","method":"ABC","duration":1,)" + entries + "}")),
            "build_session_digest_prompt: abcCountingEntries length 2 != abcEntries length 3");
  // With abcEntries absent, its length counts as 0, so even a single counting entry is a mismatch.
  EXPECT_EQ(failure(digest_input_from(R"({"studentName":"S","date":"d","method":"ABC","duration":1,
      "abcCountingEntries":[{"behaviors":[]}]})")),
            "build_session_digest_prompt: abcCountingEntries length 1 != abcEntries length 0");
  // Another method does not use the counting list, so the same unequal lists do no harm.
  EXPECT_EQ(failure(digest_input_from(R"({"studentName":"S","date":"d","method":"FREQUENCY","duration":1,)" + entries + "}")),
            "(built)");
}

TEST(SessionDigest, ThePromptSetsTextsAreUsedAsTheyStand) {
  // Takes the route from a parsed pack to a prompt set, where the other tests use the constant set
  // directly. The ASSERT checks end the test early, since the lines after them dereference the
  // results.
  auto pack = parse_policy_pack(testing::kFixturePack);
  ASSERT_TRUE(pack);
  // The entry must be changed before digest_prompts_from_pack reads the pack; a later change could
  // not be relied on to reach the prompt set.
  pack->entries["digest.sparse_data_instruction"] = "";
  auto prompts = digest_prompts_from_pack(*pack);
  ASSERT_TRUE(prompts);
  // A FREQUENCY session without notes or ABC entries is sparse, so the replaced instruction is the
  // one put to use here.
  auto messages = build_session_digest_prompt(
      digest_input_from(R"({"studentName":"S","date":"d","method":"FREQUENCY","duration":60})"), *prompts);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->at(0).content, "[digest.system]");
  EXPECT_TRUE(messages->at(1).content.ends_with("</session>\n\nWord budget: up to 80 words."));
}

}  // namespace
}  // namespace palisor::prompt_library::portrait_pipeline
